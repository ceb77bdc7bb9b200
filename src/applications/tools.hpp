#pragma once
// The four application tools: listing the granted applications, launching
// one, inspecting and acting on its windows.
#include "applications/automation.hpp"
#include "applications/policy.hpp"
#include "controlled_process/runner.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <string>

namespace varn::applications {

// Runs one admitted tool call on the calling (blocking) thread. Gives the
// tool's output or the message of its failure.
Result<json::Value> run_app_tool(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                                 const json::Value& input, const controlled_process::StopCheck& is_stopped,
                                 const AutomationRunner& runner = run_app_automation_script);

}  // namespace varn::applications
