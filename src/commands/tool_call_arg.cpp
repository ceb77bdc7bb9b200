// The `request` argument of the two tool-call commands: the agent runtime's
// ToolCall reader, its text wrapped like every argument failure.
#include "agent_runtime/records.hpp"
#include "commands/operation_table.hpp"

#include <utility>

namespace varn {

Result<agent_runtime::ToolCall> tool_call_from_value(std::string_view command, std::string_view key,
                                                     const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    auto read = agent_runtime::tool_call_from_json_value(**found);
    if (!read) return std::unexpected(invalid_args_text(key, command, read.error()));
    return std::move(*read);
}

}  // namespace varn
