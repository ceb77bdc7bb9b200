#include "wms/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "wms/texts.hpp"

#include <memory>
#include <utility>

namespace varn::wms {

namespace ar = agent_runtime;

void add_wms_tools(ar::ToolTable& tools, WmsToolOps wms_ops) {
    auto ops = std::make_shared<const WmsToolOps>(std::move(wms_ops));
    // Every query asks; one that was refused, failed or cut off is not
    // tried again in the same task. An input that is no valid query is
    // refused (and recorded) with the query's own text.
    tools.add(ar::AgentTool{
        .name = "wms.query",
        .read = ar::reads([ops](const json::Value& input) { return ops->parse_wms_query_input(input); }),
        .unreadable = ar::Unreadable::refused,
        .policy =
            [](const ar::ToolContext& c) {
                if (!c.input) return ar::Verdict::refuse(c.input.error().text);
                if (auto refusal = ar::remembered_refusal(c, kWmsRefused, true))
                    return ar::Verdict::refuse(std::move(*refusal));
                return ar::Verdict::ask();
            },
        .run = [ops](const ar::ToolContext& c, bool) -> Result<ar::ToolOutcome> {
            auto output = ops->run_wms_query(c.app, c.owner, c.call, ar::input_as<Input>(c.input));
            if (!output) return std::unexpected(std::move(output.error()));
            return ar::ToolOutcome{.output = std::move(*output)};
        },
        .miniapp = ar::MiniappRule{.gate = [](const ar::ToolCall&, const ar::ToolReading& input,
                                              const ar::MiniappGrants&, AppState&) -> Done {
            if (!input) return std::unexpected(input.error().text);
            return kOk;
        }},
        .capability = true,
    });
}

}  // namespace varn::wms
