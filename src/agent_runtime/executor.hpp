#pragma once
// Runs one admitted tool call to its end.
#include "agent_runtime/records.hpp"
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"

#include <string>

namespace varn::agent_runtime {

struct ToolJob {
    App* app = nullptr;
    ToolCall call;
    std::string owner;
    bool approved = false;  // runs on the user's recorded approval
    // The call's input as its row read it (ToolTable::read_input); it must
    // outlive the run.
    const ToolReading& input;
};

// Asks the policy again, makes sure the task is still open, runs the tool's
// row. A ToolResult, or an error text that the caller turns into
// TOOL_FAILED. Blocking: runs on a worker thread, never with the task-map
// lock held.
Result<ToolResult> execute_native_tool(const ToolJob& job, const ToolTable& tools);

}  // namespace varn::agent_runtime
