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
#include <string>

namespace varn::applications {

struct AppToolOps {
    // The call's verdict (app_tool_policy).
    std::function<agent_runtime::Verdict(App&, const std::string& owner, const std::string& taskId, AppTool tool,
                                         const json::Value& input)>
        policy;
    // The tool's output, or its failure's text (run_app_tool).
    std::function<Result<json::Value>(App&, const std::string& owner, const agent_runtime::ToolCall& call,
                                      AppTool tool)>
        run;
};

void add_application_tools(agent_runtime::ToolTable& tools, AppToolOps ops);

}  // namespace varn::applications
