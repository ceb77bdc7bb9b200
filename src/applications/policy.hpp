#pragma once
// Whether one application tool call may run without asking, needs the
// user's approval, or is refused.
#include "agent_runtime/verdict.hpp"
#include "applications/grants.hpp"
#include "applications/inputs.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>

namespace varn::applications {

// The four application tools; their names are their rows'
// (applications/agent_tools.cpp).
enum class AppTool { list, launch, inspect, act };

// The input read for the tool: its record, or the reading error's text
// (app.list: "软件工具输入无效" for anything but {}).
Result<AppToolInput> read_app_tool_input(AppTool tool, const json::Value& input);

// The verdict on a call whose input read. `verified`, when given, receives
// the grant it verified (app.launch, app.inspect, app.act), its program
// still open.
agent_runtime::Verdict app_tool_policy(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                                       const AppToolInput& input, std::optional<VerifiedGrant>* verified);

}  // namespace varn::applications
