#pragma once
// The four application tools: app.list, app.launch, app.inspect, app.act.
#include "applications/automation.hpp"
#include "controlled_process/runner.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <string>

namespace varn::applications {

// Runs one admitted tool call on the calling (blocking) thread. Gives the
// tool's output or the message of its failure.
Result<json::Value> run_app_tool(App& app, const std::string& owner, const std::string& taskId, const std::string& tool,
                                 const json::Value& input, const controlled_process::StopCheck& is_stopped,
                                 const AutomationRunner& runner = run_app_automation_script);

}  // namespace varn::applications
