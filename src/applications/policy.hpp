#pragma once
// Whether one application tool call may run without asking ("allow"), needs
// the user's approval ("ask"), or is refused (any other text).
#include "core/app.hpp"
#include "json/json.hpp"

#include <string>

namespace varn::applications {

std::string app_tool_policy(App& app, const std::string& owner, const std::string& taskId, const std::string& tool,
                            const json::Value& input);

}  // namespace varn::applications
