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
// tool's output or the message of its failure. `checked`: the grant that the
// policy verified for this call just before (app.launch, app.inspect,
// app.act), whose program is still open; without it the policy is asked
// here first.
Result<json::Value> run_app_tool(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                                 const AppToolInput& input, const VerifiedGrant* checked,
                                 const controlled_process::StopCheck& is_stopped,
                                 const AutomationRunner& runner = run_app_automation_script);

}  // namespace varn::applications
