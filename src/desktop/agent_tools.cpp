/*
 * Registers the screen.capture agent tool on a tool table, around a screenshot function the caller
 * supplies. Its input must read as an empty object: unreadable input is refused with its error
 * text, and readable input always asks before the tool runs.
 */
#include "desktop/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "agent_runtime/texts.hpp"

#include <utility>

namespace varn::desktop {

namespace ar = agent_runtime;

void add_capture_tool(ar::ToolTable& tools, ScreenShot capture) {
    // Every screenshot asks; its input is exactly {}, anything else refused.
    tools.add(ar::AgentTool{
        .name = "screen.capture",
        .read = ar::reads_empty_object(std::string(ar::texts::kUnknownToolOrInput)),
        .unreadable = ar::Unreadable::refused,
        .policy =
            [](const ar::ToolContext& c) {
                if (!c.input) return ar::Verdict::refuse(c.input.error().text);
                return ar::Verdict::ask();
            },
        .run = [capture = std::move(capture)](const ar::ToolContext&, bool) -> Result<ar::ToolOutcome> {
            auto image = capture();
            // A failed capture passes its own text on as the tool's error.
            if (!image) return std::unexpected(std::move(image.error()));
            return ar::ToolOutcome{.output = json::Value{{"image", std::move(*image)}}};
        },
    });
}

}  // namespace varn::desktop
