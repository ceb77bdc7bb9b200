#pragma once
// The application tools of the agent runtime: app.list, app.launch,
// app.inspect and app.act, one row each, and the rule for every other name
// of theirs; over the operations they run (this module's in the program,
// where the build runs them; tests bring others).
#include "agent_runtime/tool_table.hpp"
#include "applications/policy.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <functional>
#include <optional>
#include <string>

namespace varn::applications {

struct AppToolOps {
    // The call's verdict on its input as the row read it (app_tool_policy);
    // `verified`, when given, receives the grant it verified.
    std::function<agent_runtime::Verdict(App&, const std::string& owner, const std::string& taskId, AppTool tool,
                                         const AppToolInput& input, std::optional<VerifiedGrant>* verified)>
        policy;
    // The tool's output, or its failure's text (run_app_tool). `checked`:
    // the grant the policy verified for this call just before, or null.
    std::function<Result<json::Value>(App&, const std::string& owner, const agent_runtime::ToolCall& call, AppTool tool,
                                      const AppToolInput& input, const VerifiedGrant* checked)>
        run;
};

void add_application_tools(agent_runtime::ToolTable& tools, AppToolOps ops);

}  // namespace varn::applications
