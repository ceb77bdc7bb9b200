#pragma once
// The framework operations that pages may call ("plugin:app|version", ...),
// after the access table admitted them. The app queries are answered from the
// application description; the event operations belong to the page event
// bus; the others are admitted but not carried out on this platform.
#include "json/json.hpp"
#include "util/result.hpp"

#include <string_view>

namespace varn::config {

// The version this client's framework layer reports for the framework-version
// query ("plugin:app|framework_version").
std::string_view framework_version();

Result<json::Value> handle_framework_operation(std::string_view key, const json::Value& args,
                                               std::string_view window_label);

}  // namespace varn::config
