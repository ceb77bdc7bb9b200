#pragma once
// The registry of shell sessions (held in the state's Sessions) and the
// shell.session tool's operations on it.
#include "core/app.hpp"
#include "json/json.hpp"
#include "shell_sessions/input.hpp"
#include "shell_sessions/session.hpp"
#include "util/guarded.hpp"

#include <map>
#include <memory>
#include <string>

namespace varn::shell_sessions {

struct ShellSessionEntry {
    ShellSessionHandle handle;
    std::string owner;
    std::string task_id;
    std::string cwd;  // the working folder its Start was checked for (the context's)
};

struct ShellSessionRegistry {
    // Session id -> entry, in byte order of the ids.
    util::Guarded<std::map<std::string, ShellSessionEntry>> sessions;
    // Lets one start run at a time, over its counts, its wait and its insertion.
    util::Guarded<bool> start_lock;
    // How long a start waits for its worker; tests shorten it.
    std::chrono::milliseconds start_reply_wait = std::chrono::seconds(10);

    ShellSessionRegistry() = default;
    ShellSessionRegistry(const ShellSessionRegistry&) = delete;
    // Stops every session and waits (at most 2 s) for their workers.
    ~ShellSessionRegistry();
};

std::shared_ptr<ShellSessionRegistry> make_shell_session_registry();

// The process's registry, held in AppState::feature<Sessions>(): empty until
// the start-up step makes it, so a call before then answers that sessions are
// unavailable.
struct Sessions {
    std::shared_ptr<ShellSessionRegistry> registry;
    // Its workers read the task map and the grants: they end first.
    void end_before_state() { registry.reset(); }
};

inline std::shared_ptr<ShellSessionRegistry>& sessions(AppState& state) { return state.feature<Sessions>().registry; }

// "shell-" + sha256 hex of owner NUL taskId NUL callId.
std::string session_id_for(const std::string& owner, const std::string& task_id, const std::string& call_id);

// The working folder the call acts in, or the refusal text.
Result<std::string> validate_shell_session_call(ShellSessionRegistry& registry, const std::string& owner,
                                                const std::string& task_id, const Input& input);

// The session's report, its state object with "sessionId", or the message.
// A Start runs its command in `context.cwd`, the folder checked for the call
// (its own cwd as sent may lead elsewhere by then).
Result<SessionReport> run_shell_session_operation(ShellSessionRegistry& registry, const std::string& owner,
                                                  const std::string& task_id, const std::string& call_id,
                                                  const Input& input, ShellSessionWorkerContext context);

bool task_has_running_session(ShellSessionRegistry& registry, const std::string& owner, const std::string& task_id);
void stop_task_sessions(ShellSessionRegistry& registry, const std::string& owner, const std::string& task_id);
// At exit: stops every session and waits, at most `bound`, until none runs.
void stop_all_sessions_and_wait(ShellSessionRegistry& registry, std::chrono::milliseconds bound);

// Offers text to the session's input channel without waiting.
Result<void> queue_session_input(const ShellSessionHandle& handle, const std::string& text, bool close_stdin);

}  // namespace varn::shell_sessions
