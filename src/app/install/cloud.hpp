#pragma once
// The cloud bridge's two request records as the page commands read them:
// the record reader's text, or nothing for a valid record.
#include "json/json.hpp"

#include <optional>
#include <string>

namespace varn::cloud {

std::optional<std::string> check_cloud_request(const json::Value& request);
std::optional<std::string> check_multipart_request(const json::Value& request);

}  // namespace varn::cloud
