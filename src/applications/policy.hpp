#pragma once
// Whether one application tool call may run without asking, needs the
// user's approval, or is refused.
#include "agent_runtime/verdict.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <string>

namespace varn::applications {

// The four application tools; their names are their rows'
// (applications/agent_tools.cpp).
enum class AppTool { list, launch, inspect, act };

agent_runtime::Verdict app_tool_policy(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                                       const json::Value& input);

}  // namespace varn::applications
