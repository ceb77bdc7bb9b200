#pragma once
// The agent runtime's page commands. Each answers a JSON value or an error
// text; nothing is thrown out of them. Which window may call each is the
// access table's to say: the router asks it before any of them runs.
#include "agent_runtime/records.hpp"
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"

#include <optional>
#include <string>

namespace varn::agent_runtime {

// {"id", "status"}
Result<json::Value> agent_task_begin(const std::string& id, const std::string& goal, const std::string& owner, App& app,
                                     AppState& state);
Done agent_task_end(const std::string& id, const std::string& owner, const std::string& status,
                    const std::optional<json::Value>& result, App& app, AppState& state, const ToolTable& tools);
// The owner's tasks in value form, in id order; a change that an earlier save
// left unwritten is written first, or its save's error answered.
Result<json::Value> agent_task_snapshot(const std::string& owner, App& app, AppState& state);
Done agent_approval_decide(const std::string& taskId, const std::string& callId, const std::string& owner, bool allow,
                           App& app, AppState& state, const ToolTable& tools);

// The steps of one tool call: identifiers, task,
// policy, admission and save, run, recording and save.
Result<ToolResult> run_tool_call(const ToolCall& request, const std::string& owner, App& app, const ToolTable& tools);
// The same on the call's input as its row already read it
// (ToolTable::read_input), for a caller that judged the reading first.
Result<ToolResult> run_tool_call(const ToolCall& request, const ToolReading& input, const std::string& owner, App& app,
                                 const ToolTable& tools);
// The ToolResult in its text form, or an error text.
Result<JsonText> agent_execute_tool(const ToolCall& request, const std::string& owner, App& app,
                                    const ToolTable& tools);

// The device's identity and capabilities (the table's, and the mini-app
// tools that the page's worker runs itself).
Result<json::Value> agent_device_info(App& app, const ToolTable& tools);

}  // namespace varn::agent_runtime
