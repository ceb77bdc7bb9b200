// The `request` argument of the two tool-call commands.
#include "json/serde.hpp"
#include "lib/command_args.hpp"

#include <array>
#include <utility>

namespace varn {

namespace {

// The ToolCall record: taskId, callId and name are strings, input any value
// (null included); every field is required and no other key is accepted.
json::Fault read_tool_call(const json::Value& value, agent_runtime::ToolCall& out) {
    const std::array<json::FieldSpec, 4> fields{{
        {"taskId", [&](const json::Value& v) { return json::read_string(v, out.taskId); }},
        {"callId", [&](const json::Value& v) { return json::read_string(v, out.callId); }},
        {"name", [&](const json::Value& v) { return json::read_string(v, out.name); }},
        {"input",
         [&](const json::Value& v) -> json::Fault {
             out.input = v;
             return std::nullopt;
         }},
    }};
    const json::RecordSpec spec{
        .name_text = "struct ToolCall",
        .length_text = "struct ToolCall with 4 elements",
        .fields = fields,
    };
    return json::read_record(value, spec);
}

}  // namespace

Result<agent_runtime::ToolCall> tool_call_from_value(std::string_view command, std::string_view key,
                                                     const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    agent_runtime::ToolCall out;
    if (auto fault = read_tool_call(**found, out)) return std::unexpected(invalid_args_text(key, command, *fault));
    return out;
}

}  // namespace varn
