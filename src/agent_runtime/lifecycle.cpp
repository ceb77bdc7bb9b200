// Task lifecycle and approval commands. Each holds the task-map lock from its
// first lookup to its answer, the ledger save included, so a change and the
// write that records it never interleave with another change. A change whose
// save fails is taken back (TaskUndo): the answer is the save's error, and
// neither the map nor any later save keeps what it answered as failed.
#include "agent_runtime/commands.hpp"
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/texts.hpp"
#include "util/text.hpp"

namespace varn::agent_runtime {

Result<json::Value> agent_task_begin(const std::string& id, const std::string& goal, const std::string& owner, App& app,
                                     AppState& state) {
    if (!is_valid_id(id) || owner.empty() || util::trim_unicode_whitespace(goal).empty() ||
        goal.size() > texts::kMaxGoalBytes)
        return fail(texts::kTaskInfoInvalid);
    auto tasks = native_task_store(state).lock();
    if (!tasks) return fail(texts::kTasksUnavailable);
    json::Value reply = json::Value::object();
    reply["id"] = id;
    if (auto it = (*tasks)->find(id); it != (*tasks)->end()) {
        if (it->second.owner != owner || it->second.goal != goal) return fail(texts::kTaskIdentityMismatch);
        // A change that an earlier save left unwritten is written first.
        if (auto flushed = flush_native_task_store(app, **tasks); !flushed) return std::unexpected(flushed.error());
        reply["status"] = std::string(status_text(it->second.status));
        return reply;
    }
    const TaskUndo undo(**tasks, id);
    NativeTask task;
    task.id = id;
    task.goal = goal;
    task.owner = owner;
    task.status = TaskStatus::pending;
    task.updatedAt = now_unix_ms();
    (**tasks)[id] = std::move(task);
    if (auto saved = undo.commit(app, **tasks); !saved) return std::unexpected(saved.error());
    reply["status"] = std::string(status_text(TaskStatus::pending));
    return reply;
}

Done agent_task_end(const std::string& id, const std::string& owner, const std::string& status,
                    const std::optional<json::Value>& result, App& app, AppState& state, const ToolTable& tools) {
    const std::optional<TaskStatus> end = task_status_from_text(status);
    if (!end || !is_terminal(*end)) return fail(texts::kEndStatusInvalid);
    auto tasks = native_task_store(state).lock();
    if (!tasks) return fail(texts::kTasksUnavailable);
    auto it = (*tasks)->find(id);
    if (it == (*tasks)->end()) return fail(texts::kTaskNotFound);
    NativeTask& task = it->second;
    if (task.owner != owner) return fail(texts::kTaskIdentityMismatch);
    if (is_terminal(task.status)) return flush_native_task_store(app, **tasks);

    // The task's work is told to stop before the save, and stays told when
    // the save fails and the end is taken back: stopping is always safe, and
    // an end that the disk cannot take must still stop what runs.
    const TaskUndo undo(**tasks, id);
    if (*end == TaskStatus::completed) {
        // Lock order: the task map, then the session registry.
        if (tools.task_has_running_work(state, owner, id)) {
            tools.stop_task_work(state, owner, id);
            task.status = TaskStatus::blocked;
            task.updatedAt = now_unix_ms();
            task.result = json::Value(std::string(texts::kSessionStillRunning));
            if (auto saved = undo.commit(app, **tasks); !saved) return std::unexpected(saved.error());
            return fail(texts::kSessionStillRunning);
        }
        for (const auto& [callId, call] : task.calls)
            if (call.running || !call.result) return fail(texts::kUnfinishedTools);
    }
    tools.stop_task_work(state, owner, id);
    task.status = *end;
    if (result && !result->is_null())
        task.result = *result;
    else
        task.result.reset();
    task.updatedAt = now_unix_ms();
    return undo.commit(app, **tasks);
}

Result<json::Value> agent_task_snapshot(const std::string& owner, App& app, AppState& state) {
    auto tasks = native_task_store(state).lock();
    if (!tasks) return fail(texts::kTasksUnavailable);
    // The page takes what it sees for what the ledger holds: a change whose
    // save failed is written first, or the answer says it is not saved.
    if (auto flushed = flush_native_task_store(app, **tasks); !flushed) return std::unexpected(flushed.error());
    json::Value list = json::Value::array();
    for (const auto& [id, task] : **tasks)
        if (task.owner == owner) list.push_back(task_to_json(task));
    return list;
}

Done agent_approval_decide(const std::string& taskId, const std::string& callId, const std::string& owner, bool allow,
                           App& app, AppState& state, const ToolTable& tools) {
    auto tasks = native_task_store(state).lock();
    if (!tasks) return fail(texts::kTasksUnavailable);
    auto it = (*tasks)->find(taskId);
    if (it == (*tasks)->end()) return fail(texts::kTaskNotFound);
    NativeTask& task = it->second;
    if (task.owner != owner || task.status != TaskStatus::waiting_approval || task.currentStep != callId)
        return fail(texts::kApprovalStoppedOrMismatch);
    auto c = task.calls.find(callId);
    if (c == task.calls.end()) return fail(texts::kApprovalCallNotFound);
    SavedCall& call = c->second;
    if (call.result || call.running || call.decision) return fail(texts::kApprovalFinished);
    // A refusal stops the tool's work (a refused session input stops the
    // task's sessions) also when its save fails: as with an end, stopping is
    // safe, and the refusal, taken back, can be sent again.
    const TaskUndo undo(**tasks, taskId, callId);
    call.decision = allow;
    task.status = TaskStatus::pending;
    task.updatedAt = now_unix_ms();
    if (!allow)
        if (const AgentTool* tool = tools.find(call.request.name); tool && tool->on_refused)
            tool->on_refused(state, owner, taskId);
    return undo.commit(app, **tasks);
}

}  // namespace varn::agent_runtime
