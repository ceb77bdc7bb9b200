#pragma once
// The allow / ask / refuse decision for one tool call: the subagent rules
// and the refusal memories here, each tool's own rule in its row.
#include "agent_runtime/records.hpp"
#include "agent_runtime/tool_table.hpp"
#include "agent_runtime/verdict.hpp"
#include "core/app.hpp"

#include <any>
#include <optional>
#include <string>
#include <string_view>

namespace varn::agent_runtime {

// A call made on behalf of a subagent: its callId begins with "sub-".
bool is_subagent_call(std::string_view callId);

// The refusal memory of a tool: once the user refused a call of the tool in
// this task (or, with `failures`, one of them failed, was refused or was
// cut off), `refusal`; nothing when no recorded call matches or there is no
// such task; "任务状态不可用" when the task map is unusable. Takes the
// task-map lock.
std::optional<std::string> remembered_refusal(const ToolContext& context, std::string_view refusal,
                                              bool failures = false);

// The call's verdict. Takes the task-map lock itself for the
// refusal memories, so it must be entered without it. `input` is the call's
// input as its row reads it (ToolTable::read_input); a reading error is the
// refusal once the subagent rules have passed, where the row's policy looks
// at it for a row whose unreadable input is refused. `found`: see
// ToolContext::found (the executor's).
Verdict evaluate_tool_policy(const ToolCall& call, const ToolReading& input, App& app, const std::string& owner,
                             const ToolTable& tools, std::any* found = nullptr);

}  // namespace varn::agent_runtime
