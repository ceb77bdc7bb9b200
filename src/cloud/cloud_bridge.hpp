#pragma once
// The cloud bridge: page requests forwarded to the service origin through the
// shared HTTP client, replies returned as {status, headers, bodyBase64}.
// Every function takes the service origin ("https://host[:port]", no
// trailing slash) so tests can bind their own loopback origin.
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn::cloud {

struct CloudRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body_base64;  // none: no body; "": an empty body
};

// Reads the request argument; the error is the reader's text
// ("missing field `method`", "invalid type: ...").
Result<CloudRequest> cloud_request_from_json(const json::Value& value);

struct CloudResponse {
    std::uint16_t status = 0;
    // One value per lower-case name, in order of first appearance.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body_base64;
};

// A non-empty token of RFC 9110 (letters, digits and !#$%&'*+-.^_`|~).
bool is_http_token(std::string_view text);

// The request URL on the service origin: a text starting with "/" is
// appended to the origin, anything else must be an absolute https URL of the
// same origin (scheme, host and port; user information may differ). The
// fragment is dropped.
Result<std::string> resolve_cloud_url(std::string_view path, std::string_view origin);

// The page's headers as sent: names lower case, one value each; names that
// belong to the client (host, cookie, content-length, framing) dropped.
Result<net::Headers> build_cloud_headers(const std::map<std::string, std::string>& headers);

// The reply record: header values that are not visible ASCII or tab are left
// out; a repeated header keeps its last acceptable value.
CloudResponse read_cloud_response(net::Response&& response);

// {"status":N,"headers":{...},"bodyBase64":"..."}, compact, in that order.
std::string write_cloud_response(CloudResponse&& response);

// read_cloud_response and write_cloud_response in one pass (what the
// commands use): the body is encoded straight into the JSON text.
std::string write_cloud_reply(net::Response&& response);

// The whole command: the request record (read once, by the command's row)
// to CloudResponse JSON text.
Result<std::string> cloud_request(CloudRequest request, const net::HttpClient& client, std::string_view origin);

// The text for a failed send or read of a bridge request: a body over the
// limit or a body that could not be read has its own text; any other failure
// is `prefix` followed by the client's text.
std::string cloud_failure_text(const net::HttpError& error, std::string_view prefix);

}  // namespace varn::cloud
