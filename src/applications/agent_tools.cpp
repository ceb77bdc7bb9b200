#include "applications/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "applications/texts.hpp"
#include "applications/miniapp_gate.hpp"

#include <memory>
#include <utility>

namespace varn::applications {

namespace {

namespace ar = agent_runtime;
using ar::AgentTool;
using ar::ToolContext;

// A mini-app names one of its own applications.
ar::MiniappRule miniapp_app() {
    return {.gate = [](const ar::ToolCall& call, const ar::MiniappGrants& grants, AppState&) {
        return app_granted_to_miniapp(call.input, grants.applications);
    }};
}

}  // namespace

void add_application_tools(ar::ToolTable& tools, AppToolOps app_ops) {
    auto ops = std::make_shared<const AppToolOps>(std::move(app_ops));
    const auto judged = [ops](AppTool tool) {
        return [ops, tool](const ToolContext& c) {
            return ops->policy(c.app, c.owner, c.call.taskId, tool, c.call.input);
        };
    };
    // Launching and acting, once refused by the user, are not asked for
    // again in the same task.
    const auto remembered = [ops](AppTool tool) {
        return [ops, tool](const ToolContext& c) {
            if (auto refusal = ar::remembered_refusal(c, kAppOperationRefused))
                return ar::Verdict::refuse(std::move(*refusal));
            return ops->policy(c.app, c.owner, c.call.taskId, tool, c.call.input);
        };
    };
    const auto runs = [ops](AppTool tool) {
        return [ops, tool](const ToolContext& c, bool) -> Result<ar::ToolOutcome> {
            auto output = ops->run(c.app, c.owner, c.call, tool);
            if (!output) return std::unexpected(std::move(output.error()));
            return ar::ToolOutcome{.output = std::move(*output)};
        };
    };

    // A mini-app sees only its own applications in the list; the ledger
    // keeps the whole list.
    tools.add(AgentTool{
        .name = "app.list",
        .subagent = ar::Subagent::as_agent,
        .policy = judged(AppTool::list),
        .run = runs(AppTool::list),
        .miniapp = ar::MiniappRule{.narrow =
                                       [](ar::ToolResult& result, const ar::MiniappGrants& grants) {
                                           filter_app_list_output(result, grants.applications);
                                       }},
        .capability = true,
    });
    tools.add(AgentTool{
        .name = "app.launch",
        .subagent = ar::Subagent::delegated,
        .policy = remembered(AppTool::launch),
        .run = runs(AppTool::launch),
        .miniapp = miniapp_app(),
        .capability = true,
    });
    tools.add(AgentTool{
        .name = "app.inspect",
        .subagent = ar::Subagent::as_agent,
        .policy = judged(AppTool::inspect),
        .run = runs(AppTool::inspect),
        .miniapp = miniapp_app(),
        .capability = true,
    });
    tools.add(AgentTool{
        .name = "app.act",
        .policy = remembered(AppTool::act),
        .run = runs(AppTool::act),
        .miniapp = miniapp_app(),
        .capability = true,
    });
    // Any other name of the family is no application tool's input.
    tools.add(AgentTool{
        .name = "app.*",
        .policy = [](const ToolContext&) { return ar::Verdict::refuse(std::string(kAppToolInputInvalid)); },
    });
}

}  // namespace varn::applications
