/*
 * Keeps the map from session id to entry and carries out shell.session's operations on it. Starts
 * pass through start_lock, so the running counts, the stop-and-wait of a replaced session and the
 * insertion of the new one happen for one start at a time. Other operations look up an entry under
 * the map lock, clone its handle, and then work on the clone with the map lock released. A lookup
 * whose owner or task differs from the entry's is answered as no such session. Stopping sets the
 * handle's stop flag, and where confirmation is needed the code polls session_is_running.
 */
#include "shell_sessions/registry.hpp"

#include "shell_sessions/texts.hpp"
#include "util/sha256.hpp"

#include <thread>

namespace varn::shell_sessions {

namespace {

// Merges several lambdas into one visitor, so that std::visit below picks one of them per variant.
template <typename... T>
struct Overload : T... {
    using T::operator()...;
};

// The requires-expression takes sessionId from Read, Write and Stop. Start has no such field, so
// it gets a function-local static, because a temporary cannot be returned by reference.
const std::string& session_id_of(const Input& input) {
    return std::visit(
        [](const auto& v) -> const std::string& {
            if constexpr (requires { v.sessionId; })
                return v.sessionId;
            else {
                static const std::string none;
                return none;
            }
        },
        input);
}

// The entry of a session of this owner and task, cloned so the caller can
// work on it after the lock is released.
Result<ShellSessionHandle> find_handle(ShellSessionRegistry& registry, const std::string& owner,
                                       const std::string& task_id, const std::string& session_id) {
    // A failed lock is answered as sessions unavailable, not as a missing session.
    auto sessions = registry.sessions.lock();
    if (!sessions) return fail(kSessionsUnavailable);
    const auto it = (*sessions)->find(session_id);
    if (it == (*sessions)->end() || it->second.owner != owner || it->second.task_id != task_id)
        return fail(kNoSuchSession);
    const auto& h = it->second.handle;
    // The clone gets a new InputSender made from the entry's, so the caller sends on its own
    // object after the lock is gone. Its state and stop are the entry's.
    return ShellSessionHandle{std::make_shared<InputSender>(*h.input), h.state, h.stop};
}

SessionReport with_session_id(SessionReport report, const std::string& id) {
    report.state["sessionId"] = id;
    return report;
}

// Waits until the session has ended, at most `bound`, in 20 ms steps.
bool wait_until_ended(const ShellSessionHandle& handle, std::chrono::milliseconds bound) {
    // For example, a session that ends 50 ms in is seen as ended after three 20 ms sleeps. With a
    // bound of 0, the call answers at once: false if the session is still running, true if not.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (session_is_running(handle)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Result<SessionReport> start_session(ShellSessionRegistry& registry, const std::string& owner,
                                    const std::string& task_id, const std::string& call_id, const Start& start,
                                    ShellSessionWorkerContext context) {
    // The start lock is held for the whole function, including the replacement wait and
    // start_shell_session's wait of up to start_reply_wait. Two starts therefore cannot both pass
    // the count check.
    auto start_guard = registry.start_lock.lock();
    if (!start_guard) return fail(kStartStateUnavailable);
    // The same owner, task and call id always give the same id, so repeating a call replaces the
    // earlier session.
    const std::string id = session_id_for(owner, task_id, call_id);
    std::optional<ShellSessionHandle> replaced;
    {
        auto sessions = registry.sessions.lock();
        if (!sessions) return fail(kSessionsUnavailable);
        auto& map = **sessions;
        // A running session under the same id is about to be replaced: it
        // is stopped below rather than left running unreachable, so it does
        // not count against the limits.
        std::size_t running = 0, running_of_owner = 0;
        for (const auto& [sid, entry] : map) {
            if (sid == id || !session_is_running(entry.handle)) continue;
            ++running;
            if (entry.owner == owner) ++running_of_owner;
        }
        // Ended sessions and the entry under this id are not counted. Reaching either limit
        // refuses the start before anything is erased or stopped.
        if (running >= kMaxRunningSessions) return fail(kTooManySessions);
        if (running_of_owner >= kMaxRunningPerOwner) return fail(kTooManySessions);
        if (map.size() >= kMaxEntries) {
            // When the map is full, only the first ended entry in id order is erased. The loop
            // breaks right after erase because the iterator is then invalid.
            for (auto it = map.begin(); it != map.end(); ++it) {
                if (!session_is_running(it->second.handle)) {
                    map.erase(it);
                    break;
                }
            }
        }
        // The old session is flagged to stop, and a clone of its handle is kept so that the wait
        // below can run outside the map lock.
        if (const auto it = map.find(id); it != map.end()) {
            it->second.handle.stop->store(true);
            replaced = it->second.handle;
        }
    }
    // Waiting outside the map lock leaves other calls unblocked during the wait. The result is
    // ignored, so the start goes ahead even if the old worker has not confirmed.
    if (replaced) wait_until_ended(*replaced, kStopConfirmWait);

    // The session works in the folder that was checked for this call, and
    // its later calls are judged by that folder.
    const std::string folder = context.cwd;
    // `context` is moved into the worker here, so its cwd was copied into `folder` first for the
    // new entry.
    auto handle = start_shell_session(start.program, start.args, folder, start.timeoutMs, std::move(context),
                                      registry.start_reply_wait);
    if (!handle) return std::unexpected(handle.error());
    SessionReport snapshot = with_session_id(session_report(*handle), id);
    auto sessions = registry.sessions.lock();
    if (!sessions) {
        // Nobody could reach this session again: end it now.
        handle->stop->store(true);
        return fail(kSessionsUnavailable);
    }
    auto& map = **sessions;
    // The replaced entry is still in the map at this point. Its flag is set again before
    // insert_or_assign overwrites it.
    if (const auto it = map.find(id); it != map.end()) it->second.handle.stop->store(true);
    map.insert_or_assign(id, ShellSessionEntry{std::move(*handle), owner, task_id, folder});
    return snapshot;
}

}  // namespace

// The workers read the task map and the grants of the AppState that holds
// this registry; waiting for them here keeps them from outliving it.
ShellSessionRegistry::~ShellSessionRegistry() { stop_all_sessions_and_wait(*this, kStopConfirmWait); }

std::shared_ptr<ShellSessionRegistry> make_shell_session_registry() { return std::make_shared<ShellSessionRegistry>(); }

// The NUL separators keep owner "ab" with task "c" and owner "a" with task "bc" from hashing the
// same bytes.
std::string session_id_for(const std::string& owner, const std::string& task_id, const std::string& call_id) {
    std::string bytes = owner;
    bytes.push_back('\0');
    bytes += task_id;
    bytes.push_back('\0');
    bytes += call_id;
    return "shell-" + util::sha256_hex(bytes);
}

Result<std::string> validate_shell_session_call(ShellSessionRegistry& registry, const std::string& owner,
                                                const std::string& task_id, const Input& input) {
    // A Start has no entry yet, so only its timeout range is checked and its own cwd is returned.
    // Every other operation gets the cwd recorded at its session's start.
    if (const auto* start = std::get_if<Start>(&input)) {
        if (start->timeoutMs < kValidateTimeoutMinMs || start->timeoutMs > kTimeoutMaxMs) return fail(kTimeoutRange);
        return start->cwd;
    }
    auto sessions = registry.sessions.lock();
    if (!sessions) return fail(kSessionsUnavailable);
    const auto it = (*sessions)->find(session_id_of(input));
    if (it == (*sessions)->end() || it->second.owner != owner || it->second.task_id != task_id)
        return fail(kNoSuchSession);
    return it->second.cwd;
}

// The checks run in this order: size, state lock, closed input, the running total, then try_send.
// The counters change only after try_send succeeds, so a busy queue adds no bytes to the total. In
// this function the total only grows.
Result<void> queue_session_input(const ShellSessionHandle& handle, const std::string& text, bool close_stdin) {
    if (text.size() > kMaxWriteBytes) return fail(kWriteTooLong);
    auto s = handle.state->lock();
    if (s.poisoned()) return fail(kCommandStateUnavailable);
    if (s->exit_code || s->stdin_close_requested || handle.stop->load()) return fail(kInputClosed);
    if (s->input_bytes_queued + text.size() > kMaxSessionInputBytes) return fail(kSessionInputTooLong);
    if (!handle.input->try_send(StdinChunk{text, close_stdin})) return fail(kQueueBusy);
    s->input_bytes_queued += text.size();
    if (close_stdin) s->stdin_close_requested = true;
    return {};
}

Result<SessionReport> run_shell_session_operation(ShellSessionRegistry& registry, const std::string& owner,
                                                  const std::string& task_id, const std::string& call_id,
                                                  const Input& input, ShellSessionWorkerContext context) {
    if (const auto* start = std::get_if<Start>(&input))
        return start_session(registry, owner, task_id, call_id, *start, std::move(context));

    const std::string& id = session_id_of(input);
    auto handle = find_handle(registry, owner, task_id, id);
    if (!handle) return std::unexpected(handle.error());

    return std::visit(Overload{
                          [&](const Start&) -> Result<SessionReport> { return fail(kSessionsUnavailable); },
                          [&](const Read& read) -> Result<SessionReport> {
                              // A wait over the cap is refused. An ended session is reported at
                              // once, without sleeping.
                              if (read.waitMs > kMaxWaitMs) return fail(kWaitTooLong);
                              // The whole wait, even when output arrives sooner.
                              if (session_is_running(*handle))
                                  std::this_thread::sleep_for(std::chrono::milliseconds(read.waitMs));
                              return with_session_id(session_report(*handle), id);
                          },
                          [&](const Write& write) -> Result<SessionReport> {
                              if (auto r = queue_session_input(*handle, write.text, write.closeStdin); !r)
                                  return std::unexpected(r.error());
                              return with_session_id(session_report(*handle), id);
                          },
                          [&](const Stop&) -> Result<SessionReport> {
                              // Stopping a session that has already ended is reported at once,
                              // because wait_until_ended sees it is no longer running.
                              handle->stop->exchange(true);
                              if (!wait_until_ended(*handle, kStopConfirmWait)) return fail(kStopNotConfirmed);
                              return with_session_id(session_report(*handle), id);
                          },
                      },
                      input);
}

bool task_has_running_session(ShellSessionRegistry& registry, const std::string& owner, const std::string& task_id) {
    auto sessions = registry.sessions.lock();
    // A failed lock answers true, so the task is taken to still have work rather than none.
    if (!sessions) return true;
    for (const auto& [id, entry] : **sessions)
        if (entry.owner == owner && entry.task_id == task_id && session_is_running(entry.handle)) return true;
    return false;
}

// This only sets the stop flags. It does not wait, and the entries stay in the map.
void stop_task_sessions(ShellSessionRegistry& registry, const std::string& owner, const std::string& task_id) {
    auto sessions = registry.sessions.lock();
    if (!sessions) return;
    for (auto& [id, entry] : **sessions)
        if (entry.owner == owner && entry.task_id == task_id) entry.handle.stop->store(true);
}

void stop_all_sessions_and_wait(ShellSessionRegistry& registry, std::chrono::milliseconds bound) {
    std::vector<ShellSessionHandle> handles;
    {
        auto sessions = registry.sessions.lock();
        if (!sessions) return;
        for (auto& [id, entry] : **sessions) {
            entry.handle.stop->store(true);
            handles.push_back(entry.handle);
        }
    }
    // All handles share one deadline. For example, with a bound of 2000 ms and a first session
    // that takes 1500 ms, the rest share the remaining 500 ms. The first session not seen as ended
    // in time ends the wait for all the others.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& h : handles) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_until_ended(h, left)) return;
    }
}

}  // namespace varn::shell_sessions
