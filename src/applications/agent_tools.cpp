#include "applications/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "applications/texts.hpp"
#include "applications/miniapp_gate.hpp"

#include <any>
#include <memory>
#include <utility>

namespace varn::applications {

namespace {

namespace ar = agent_runtime;
using ar::AgentTool;
using ar::ToolContext;

// A mini-app names one of its own applications. The gate takes the member
// "appId" as the page sent it, also from an input that is not the tool's
// record: such a call passes on to be refused by the policy, and recorded.
ar::MiniappRule miniapp_app() {
    return {.gate = [](const ar::ToolCall& call, const ar::ToolReading&, const ar::MiniappGrants& grants, AppState&) {
        return app_granted_to_miniapp(call.input, grants.applications);
    }};
}

// The tool's row reads its input once, into the tool's record.
std::function<ar::ToolReading(const json::Value&)> reads_for(AppTool tool) {
    return ar::reads([tool](const json::Value& input) { return read_app_tool_input(tool, input); });
}

}  // namespace

void add_application_tools(ar::ToolTable& tools, AppToolOps app_ops) {
    auto ops = std::make_shared<const AppToolOps>(std::move(app_ops));
    // The policy's first word on an input that did not read is its reading
    // error. The grant it verifies goes to the run when the executor asks
    // right before it (ToolContext::found).
    const auto judged = [ops](AppTool tool, bool remembered) {
        return [ops, tool, remembered](const ToolContext& c) {
            // Launching and acting, once refused by the user, are not asked
            // for again in the same task.
            if (remembered)
                if (auto refusal = ar::remembered_refusal(c, kAppOperationRefused))
                    return ar::Verdict::refuse(std::move(*refusal));
            if (!c.input) return ar::Verdict::refuse(c.input.error().text);
            std::optional<VerifiedGrant> verified;
            auto verdict = ops->policy(c.app, c.owner, c.call.taskId, tool, ar::input_as<AppToolInput>(c.input),
                                       c.found ? &verified : nullptr);
            if (c.found && verified) *c.found = std::move(*verified);
            return verdict;
        };
    };
    const auto runs = [ops](AppTool tool) {
        return [ops, tool](const ToolContext& c, bool) -> Result<ar::ToolOutcome> {
            const VerifiedGrant* checked = c.found ? std::any_cast<VerifiedGrant>(c.found) : nullptr;
            auto output = ops->run(c.app, c.owner, c.call, tool, ar::input_as<AppToolInput>(c.input), checked);
            if (!output) return std::unexpected(std::move(output.error()));
            return ar::ToolOutcome{.output = std::move(*output)};
        };
    };

    // A mini-app sees only its own applications in the list; the ledger
    // keeps the whole list.
    tools.add(AgentTool{
        .name = "app.list",
        .read = reads_for(AppTool::list),
        .unreadable = ar::Unreadable::refused,
        .subagent = ar::Subagent::as_agent,
        .policy = judged(AppTool::list, false),
        .run = runs(AppTool::list),
        .miniapp = ar::MiniappRule{.narrow =
                                       [](ar::ToolResult& result, const ar::MiniappGrants& grants) {
                                           filter_app_list_output(result, grants.applications);
                                       }},
        .capability = true,
    });
    tools.add(AgentTool{
        .name = "app.launch",
        .read = reads_for(AppTool::launch),
        .unreadable = ar::Unreadable::refused,
        .subagent = ar::Subagent::delegated,
        .policy = judged(AppTool::launch, true),
        .run = runs(AppTool::launch),
        .miniapp = miniapp_app(),
        .capability = true,
    });
    tools.add(AgentTool{
        .name = "app.inspect",
        .read = reads_for(AppTool::inspect),
        .unreadable = ar::Unreadable::refused,
        .subagent = ar::Subagent::as_agent,
        .policy = judged(AppTool::inspect, false),
        .run = runs(AppTool::inspect),
        .miniapp = miniapp_app(),
        .capability = true,
    });
    tools.add(AgentTool{
        .name = "app.act",
        .read = reads_for(AppTool::act),
        .unreadable = ar::Unreadable::refused,
        .policy = judged(AppTool::act, true),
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
