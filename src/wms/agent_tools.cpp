#include "wms/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "wms/texts.hpp"

#include <memory>
#include <utility>

namespace varn::wms {

namespace ar = agent_runtime;

void add_wms_tools(ar::ToolTable& tools, WmsToolOps wms_ops) {
    auto ops = std::make_shared<const WmsToolOps>(std::move(wms_ops));
    const auto parsed = [ops](const json::Value& input) -> Done {
        auto valid = ops->parse_wms_query_input(input);
        if (!valid) return std::unexpected(valid.error());
        return kOk;
    };
    // Every query asks; one that was refused, failed or cut off is not
    // tried again in the same task.
    tools.add(ar::AgentTool{
        .name = "wms.query",
        .policy =
            [parsed](const ar::ToolContext& c) {
                if (auto valid = parsed(c.call.input); !valid) return ar::Verdict::refuse(std::move(valid.error()));
                if (auto refusal = ar::remembered_refusal(c, kWmsRefused, true))
                    return ar::Verdict::refuse(std::move(*refusal));
                return ar::Verdict::ask();
            },
        .run = [ops](const ar::ToolContext& c, bool) -> Result<ar::ToolOutcome> {
            auto output = ops->run_wms_query(c.app, c.owner, c.call);
            if (!output) return std::unexpected(std::move(output.error()));
            return ar::ToolOutcome{.output = std::move(*output)};
        },
        .miniapp = ar::MiniappRule{.gate = [parsed](const ar::ToolCall& call, const ar::MiniappGrants&,
                                                    AppState&) { return parsed(call.input); }},
        .capability = true,
    });
}

}  // namespace varn::wms
