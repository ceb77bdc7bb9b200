#pragma once
// What a mini-app's application call must pass, and what it is shown: only
// the applications the page granted to the mini-app (sent with every call,
// never stored).
#include "agent_runtime/records.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace varn::applications {

// The input's text "appId", one of the mini-app's.
Done app_granted_to_miniapp(const json::Value& input, const std::vector<std::string>& applications);

// Narrows a successful app.list answer to the mini-app's applications.
void filter_app_list_output(agent_runtime::ToolResult& result, const std::vector<std::string>& applications);

}  // namespace varn::applications
