#include "agent_runtime/executor.hpp"

#include "agent_runtime/policy.hpp"
#include "agent_runtime/texts.hpp"

#include <optional>

namespace varn::agent_runtime {

Result<ToolResult> execute_native_tool(const ToolJob& job, const ToolTable& tools) {
    App& app = *job.app;
    AppState& state = app.state();
    const ToolCall& call = job.call;
    ToolResult result = new_tool_result(call);
    const ToolReading& input = job.input;

    // What this policy verifies, the run takes as it is: nothing waits
    // between the two.
    std::any found;
    Verdict verdict = evaluate_tool_policy(call, input, app, job.owner, tools, &found);
    if (verdict.refuses()) return std::unexpected(std::move(verdict.text));
    if (verdict.asks() && !job.approved) return std::unexpected(std::string(texts::kConditionsChanged));

    {
        auto tasks = native_task_store(state).lock();
        if (!tasks) return std::unexpected(std::string(texts::kTasksUnavailable));
        auto it = (*tasks)->find(call.taskId);
        if (it == (*tasks)->end() || is_terminal(it->second.status))
            return std::unexpected(std::string(texts::kTaskStopped));
    }

    const AgentTool* tool = tools.find(call.name);
    if (!tool) return std::unexpected(std::string(texts::kToolNotRegistered));
    if (!input) return std::unexpected(input.error().text);
    // A command holds this worker until it ends. Past the workers commands
    // may hold it is refused now, and recorded so, rather than left to wait
    // for one to end while it keeps every other call waiting too.
    std::optional<WorkerPool::LongHold> held;
    if (tool->holds_worker) {
        held = app.hold_worker_for_long();
        if (!held) return std::unexpected(std::string(texts::kTooManyCommands));
    }
    const bool delegated = is_subagent_call(call.callId) && tool->subagent == Subagent::delegated;
    auto ran = tool->run(ToolContext{app, call, job.owner, input, delegated, &found}, job.approved);
    if (!ran) return std::unexpected(std::move(ran.error()));
    result.output = std::move(ran->output);
    result.path = std::move(ran->path);
    result.exitCode = ran->exitCode;
    result.success = !ran->error;
    result.error = std::move(ran->error);
    return result;
}

}  // namespace varn::agent_runtime
