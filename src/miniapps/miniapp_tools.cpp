#include "miniapps/miniapp_tools.hpp"

#include "agent_runtime/commands.hpp"
#include "miniapps/texts.hpp"

namespace varn::miniapps {

Result<JsonText> miniapp_execute_tool(const ToolCall& request, const std::string& owner,
                                      const std::vector<std::string>& folders,
                                      const std::vector<std::string>& applications, const WindowLabel& window, App& app,
                                      const ToolTable& tools) {
    // The access table already keeps this command to the main window; the
    // grants below are whatever the calling page says they are, so the tool
    // path says it once more itself, for whoever calls it without the router.
    if (window != "main") return fail(kMiniappMainWindowOnly);
    const agent_runtime::AgentTool* tool = tools.find(request.name);
    if (!tool || !tool->miniapp) return fail(kMiniappToolUnsupported);
    const agent_runtime::MiniappGrants grants{folders, applications};
    // Read once: the gate judges the reading the call then runs on.
    const agent_runtime::ToolReading input = tools.read_input(request);
    if (tool->miniapp->gate)
        if (auto gate = tool->miniapp->gate(request, input, grants, app.state()); !gate)
            return std::unexpected(gate.error());
    auto result = agent_runtime::run_tool_call(request, input, owner, app, tools);
    if (!result) return std::unexpected(result.error());
    // The ledger keeps the whole result; only the answer is narrowed.
    if (tool->miniapp->narrow && result->success) tool->miniapp->narrow(*result, grants);
    return JsonText{agent_runtime::tool_result_to_json_text(*result)};
}

}  // namespace varn::miniapps
