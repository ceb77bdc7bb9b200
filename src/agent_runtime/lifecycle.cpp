// Task lifecycle and approval commands. Each holds the task-map lock from its
// first lookup to its answer, the ledger save included, so a change and the
// write that records it never interleave with another change.
#include "agent_runtime/commands.hpp"
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/texts.hpp"
#include "util/text.hpp"

namespace varn::agent_runtime {

namespace {

// The same decision again, for a call that nothing has acted on since the
// decision was recorded (the task still waits on it, no run, no result).
bool repeats_unanswered_decision(const NativeTaskStore& store, const std::pair<std::string, std::string>& key,
                                 const NativeTask& task, const std::string& owner, bool allow) {
    if (!store.unanswered_decisions.contains(key)) return false;
    if (task.owner != owner || task.status != TaskStatus::pending || task.currentStep != key.second) return false;
    auto c = task.calls.find(key.second);
    return c != task.calls.end() && c->second.decision == allow && !c->second.result && !c->second.running;
}

}  // namespace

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
        // A repeat after a failed save: the task is only in memory until now.
        if (auto flushed = flush_native_task_store(app, **tasks); !flushed) return std::unexpected(flushed.error());
        reply["status"] = std::string(status_text(it->second.status));
        return reply;
    }
    NativeTask task;
    task.id = id;
    task.goal = goal;
    task.owner = owner;
    task.status = TaskStatus::pending;
    task.updatedAt = now_unix_ms();
    (**tasks)[id] = std::move(task);
    if (auto saved = commit_native_task_store(app, **tasks, id); !saved) return std::unexpected(saved.error());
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

    if (*end == TaskStatus::completed) {
        // Lock order: the task map, then the session registry.
        if (tools.task_has_running_work(state, owner, id)) {
            tools.stop_task_work(state, owner, id);
            task.status = TaskStatus::blocked;
            task.updatedAt = now_unix_ms();
            task.result = json::Value(std::string(texts::kSessionStillRunning));
            if (auto saved = commit_native_task_store(app, **tasks, id); !saved) return std::unexpected(saved.error());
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
    return commit_native_task_store(app, **tasks, id);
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
    const auto key = std::make_pair(taskId, callId);
    if (repeats_unanswered_decision(**tasks, key, task, owner, allow)) {
        // Its first answer was the failed save: this one writes it (or finds
        // it written by a later save) and answers as the first would have.
        auto flushed = flush_native_task_store(app, **tasks);
        if (flushed) (*tasks)->unanswered_decisions.erase(key);
        return flushed;
    }
    if (task.owner != owner || task.status != TaskStatus::waiting_approval || task.currentStep != callId)
        return fail(texts::kApprovalStoppedOrMismatch);
    auto c = task.calls.find(callId);
    if (c == task.calls.end()) return fail(texts::kApprovalCallNotFound);
    SavedCall& call = c->second;
    if (call.result || call.running || call.decision) return fail(texts::kApprovalFinished);
    call.decision = allow;
    task.status = TaskStatus::pending;
    task.updatedAt = now_unix_ms();
    if (!allow)
        if (const AgentTool* tool = tools.find(call.request.name); tool && tool->on_refused)
            tool->on_refused(state, owner, taskId);
    auto saved = commit_native_task_store(app, **tasks, taskId);
    if (!saved) (*tasks)->unanswered_decisions.insert(key);
    return saved;
}

}  // namespace varn::agent_runtime
