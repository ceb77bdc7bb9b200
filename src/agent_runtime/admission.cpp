/*
 * Records a tool call under its callId in the task's call map and returns the first outcome that
 * applies, in a fixed order: owner mismatch, stopped task, a request differing from the one bound
 * to the id, a stored result replayed, a call already running, a recorded denial, a policy
 * refusal, approval still needed, and otherwise a go-ahead that marks the call running. Denials
 * and refusals are stored as the call's result, so repeating the same call returns the same
 * answer; a parked call stores no result, only the task's waiting state.
 */
#include "agent_runtime/admission.hpp"

#include "agent_runtime/policy.hpp"
#include "agent_runtime/texts.hpp"

namespace varn::agent_runtime {

bool is_same_request(const ToolCall& a, const ToolCall& b) {
    // 1 and 1.0 are different requests: a call id stays bound to exactly
    // what was first admitted under it.
    return a.taskId == b.taskId && a.callId == b.callId && a.name == b.name && json::equal(a.input, b.input);
}

Admission admit_tool_call(NativeTask& task, const ToolCall& call, const std::string& owner, Verdict verdict) {
    if (task.owner != owner) return AdmissionError{std::string(texts::kTaskIdentityMismatch)};
    if (is_terminal(task.status)) return fail_tool_call(call, texts::kCodeTaskStopped, texts::kStoppedCannotContinue);

    // try_emplace leaves an existing entry untouched, so a repeated id is compared against the
    // first request rather than overwriting it.
    auto [it, inserted] = task.calls.try_emplace(call.callId);
    SavedCall& saved = it->second;
    if (inserted) saved.request = call;

    if (!is_same_request(saved.request, call)) return AdmissionError{std::string(texts::kCallBoundToOtherRequest)};
    // A finished call replays its stored result before the verdict is looked at, so a later policy
    // change does not alter a repeat.
    if (saved.result) return *saved.result;
    if (saved.running) return fail_tool_call(call, texts::kCodeInProgress, texts::kToolRunning);

    if (saved.decision == false) {
        ToolResult denied = fail_tool_call(call, texts::kCodeUserDenied, texts::kUserDenied);
        saved.result = denied;
        task.status = TaskStatus::running;
        return denied;
    }
    if (verdict.refuses()) {
        ToolResult refused = fail_tool_call(call, texts::kCodePermissionDenied, verdict.text);
        saved.result = refused;
        task.status = TaskStatus::running;
        task.updatedAt = now_unix_ms();
        return refused;
    }
    // A recorded approval lets an asking verdict through; without one the call parks with no
    // result stored, so the same call can run once a decision is recorded.
    if (verdict.asks() && saved.decision != true) {
        task.status = TaskStatus::waiting_approval;
        task.currentStep = call.callId;
        ToolResult parked = fail_tool_call(call, texts::kCodeApprovalRequired, texts::kApprovalRequired);
        json::Value request = json::Value::object();
        request["approvalId"] = call.callId;
        request["tool"] = call.name;
        request["input"] = call.input;
        parked.metadata = std::move(request);
        return Parked{std::move(parked)};
    }
    // Set before the caller runs the tool, so a same-id call arriving meanwhile gets the
    // in-progress answer above.
    saved.running = true;
    task.status = TaskStatus::running;
    task.currentStep = call.callId;
    task.updatedAt = now_unix_ms();
    return GoAhead{saved.decision == true};
}

}  // namespace varn::agent_runtime
