#pragma once
// Multipart uploads through the cloud bridge: a form of text fields and
// files (file bytes given as base64), sent to the service origin like
// cloud_request and answered in the same CloudResponse shape.
#include "cloud/cloud_bridge.hpp"

namespace varn::cloud {

struct MultipartItem {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    // Points into the request value that was read (base64 texts can be
    // large; they are not copied). Null: a text field.
    const std::string* data_base64 = nullptr;
};

struct MultipartRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::vector<MultipartItem> items;
};

// Reads the request argument; the items point into `value`, which must
// outlive the result. The error is the reader's text.
Result<MultipartRequest> multipart_request_from_json(const json::Value& value);

// "type/subtype" optionally followed by "; name=value" parameters (tokens or
// quoted strings); no control bytes anywhere, so a type can never add a
// header line of its own to the part.
bool is_mime_type(std::string_view text);

// The whole command: request argument to CloudResponse JSON text.
Result<std::string> cloud_multipart(const json::Value& request, const net::HttpClient& client, std::string_view origin);

}  // namespace varn::cloud
