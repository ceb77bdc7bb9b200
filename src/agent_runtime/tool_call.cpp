// The agent's tool-call command. The input is read once, by the command
// (a mini-app's before its gate); the policies, the gate and the executor
// take the record from that reading.
//
// The task-map lock is taken four times, never held while a policy is
// evaluated or a tool runs: the first look, admission with its save, the
// executor's look that the task is still open just before the run, and
// recording with its save. A policy that reads a refusal memory takes it
// once more.
//
// The policy runs twice: before admission, to decide allow, ask or refuse,
// and in the executor just before the run, because the user's approval may
// come long after the first and the conditions (a file that now exists, a
// grant withdrawn, a program replaced) may have changed meanwhile. For a file
// tool the grant is thus checked in both policies and once more inside the
// file operation -- that last check, on the opened file, is the one that
// counts. An application's grant is found and its program hashed by each
// policy once, never by the run: the executor's policy keeps the program
// open and the run launches that very file (ToolContext::found), so nothing
// can be swapped in between. A mini-app's call is also judged by its gate
// first, before anything reaches the ledger.
#include "agent_runtime/admission.hpp"
#include "agent_runtime/commands.hpp"
#include "agent_runtime/executor.hpp"
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/policy.hpp"
#include "agent_runtime/texts.hpp"

#include <exception>

namespace varn::agent_runtime {

namespace {

// The executor on the command's own worker thread. A tool that throws must
// not take the command down or leave the call running for good: it becomes a
// TOOL_FAILED result like any other tool failure.
ToolResult run_job(const ToolJob& job, const ToolTable& tools) {
    try {
        auto outcome = execute_native_tool(job, tools);
        if (outcome) return std::move(*outcome);
        return fail_tool_call(job.call, texts::kCodeToolFailed, outcome.error());
    } catch (const std::exception& e) {
        return fail_tool_call(job.call, texts::kCodeToolFailed, std::string(texts::kWorkerFailedPrefix) + e.what());
    } catch (...) {
        return fail_tool_call(job.call, texts::kCodeToolFailed,
                              std::string(texts::kWorkerFailedPrefix) + "unknown exception");
    }
}

}  // namespace

Result<ToolResult> run_tool_call(const ToolCall& request, const std::string& owner, App& app, const ToolTable& tools) {
    return run_tool_call(request, tools.read_input(request), owner, app, tools);
}

Result<ToolResult> run_tool_call(const ToolCall& request, const ToolReading& input, const std::string& owner, App& app,
                                 const ToolTable& tools) {
    AppState& state = app.state();
    const AgentTool* tool = tools.find(request.name);
    if (!is_valid_id(request.taskId) || !is_valid_id(request.callId) || !tool)
        return fail_tool_call(request, texts::kCodeInvalidToolCall, texts::kInvalidToolCall);

    bool recorded = false;
    {
        auto tasks = native_task_store(state).lock();
        if (!tasks) return fail(texts::kTasksUnavailable);
        auto it = (*tasks)->find(request.taskId);
        if (it == (*tasks)->end()) return fail(texts::kTaskNotFound);
        if (it->second.owner != owner) return fail(texts::kTaskIdentityMismatch);
        if (is_terminal(it->second.status)) {
            // The task's end may not be on disk yet: the answer must not outrun it.
            if (auto flushed = flush_native_task_store(app, **tasks); !flushed) return std::unexpected(flushed.error());
            return fail_tool_call(request, texts::kCodeTaskStopped, texts::kTaskStopped);
        }
        // A callId bound to one request is answered as bound whatever else
        // the call gets wrong: the binding needs no parsed input, so it is
        // judged before the input is read.
        if (auto c = it->second.calls.find(request.callId); c != it->second.calls.end()) {
            if (!is_same_request(c->second.request, request)) return fail(texts::kCallBoundToOtherRequest);
            recorded = true;
        }
    }
    // An input that is not the tool's record makes the call malformed (for
    // most rows; the others refuse it in their policy): it is answered
    // before admission and binds nothing, so a corrected call can follow
    // under the same callId. A record that asks past the tool's limits is
    // the policy's refusal, recorded before anyone is asked about it. A
    // request already recorded was read when it was admitted; admission
    // answers it as it stands. The reading was made once, by the caller; the
    // policies and the executor take it as it is.
    if (!input && !recorded && tool->unreadable == Unreadable::malformed && !input.error().refused)
        return fail_tool_call(request, texts::kCodeInvalidToolCall,
                              std::string(texts::kToolInputInvalidPrefix) + input.error().text);

    Verdict verdict = evaluate_tool_policy(request, input, app, owner, tools);

    bool approved = false;
    {
        auto tasks = native_task_store(state).lock();
        if (!tasks) return fail(texts::kTasksUnavailable);
        auto it = (*tasks)->find(request.taskId);
        if (it == (*tasks)->end()) return fail(texts::kTaskNotFound);
        // Should the save fail, nobody was told the call runs, waits or was
        // refused, and it does none of these: a record left behind would
        // answer IN_PROGRESS, wait for an approval nobody asks for, keep a
        // refusal that a restart forgets, or keep the task from being
        // completed. A record this admission created goes; an older one is
        // as it was.
        const TaskUndo undo(**tasks, request.taskId, request.callId);
        Admission admission = admit_tool_call(it->second, request, owner, std::move(verdict));
        if (auto* error = std::get_if<AdmissionError>(&admission)) return std::unexpected(std::move(error->message));
        // The file shows the call running (or waiting) before anyone acts on it.
        if (auto saved = undo.commit(app, **tasks); !saved) return std::unexpected(saved.error());
        if (auto* answer = std::get_if<ToolResult>(&admission)) return std::move(*answer);
        if (auto* parked = std::get_if<Parked>(&admission)) return std::move(parked->answer);
        approved = std::get<GoAhead>(admission).approved;
    }

    ToolJob job{&app, request, owner, approved, input};
    ToolResult result = run_job(job, tools);

    auto tasks = native_task_store(state).lock();
    if (!tasks) return fail(texts::kTasksUnavailable);
    auto it = (*tasks)->find(request.taskId);
    if (it == (*tasks)->end()) return fail(texts::kTaskVanished);
    NativeTask& task = it->second;
    if (is_terminal(task.status)) result = fail_tool_call(request, texts::kCodeTaskStopped, texts::kStoppedAuditOnly);
    auto c = task.calls.find(request.callId);
    if (c == task.calls.end()) return fail(texts::kCallVanished);
    c->second.running = false;
    c->second.result = result;
    task.updatedAt = now_unix_ms();
    // The tool ran: its result cannot be taken back. It stays in the map and
    // the next save writes it (the same call sent again answers it); until
    // then the file shows the call running, which a restart reports as
    // interrupted, never as not run.
    if (auto saved = commit_native_task_store(app, **tasks, request.taskId); !saved)
        return std::unexpected(std::string(texts::kResultKeptUnsavedPrefix) + saved.error());
    return result;
}

Result<JsonText> agent_execute_tool(const ToolCall& request, const std::string& owner, App& app,
                                    const ToolTable& tools) {
    auto result = run_tool_call(request, owner, app, tools);
    if (!result) return std::unexpected(result.error());
    return JsonText{tool_result_to_json_text(*result)};
}

}  // namespace varn::agent_runtime
