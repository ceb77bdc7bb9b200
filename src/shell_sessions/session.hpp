#pragma once
// One interactive shell session: its shared state, its input channel, the
// start routine and the worker thread that owns the child process.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varn::shell_sessions {

struct ShellSessionState {
    std::string stdout_text;  // (`stdout` is a macro of the C library)
    std::string stderr_text;
    std::optional<controlled_process::StopReason> stop_reason;
    std::optional<std::string> input_error;
    std::optional<std::int32_t> exit_code;  // none exactly while the session runs
    std::uint64_t input_bytes_queued = 0;
    std::uint64_t input_bytes_written = 0;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool stdin_close_requested = false;
    bool stdin_closed = false;
    // False when the child had to run in the process-group fallback, where
    // a descendant that starts a session of its own escapes.
    bool process_tree_bounded = true;
};

// The state behind its own mutex. A holder that fails halfway through a
// change poisons it; the snapshot still reads it, every other user treats
// the session as unusable or ended.
class SharedSessionState {
public:
    class Lock {
    public:
        ShellSessionState* operator->() { return &cell_->value_; }
        ShellSessionState& operator*() { return cell_->value_; }
        bool poisoned() const { return cell_->poisoned_; }

    private:
        friend class SharedSessionState;
        explicit Lock(SharedSessionState* cell) : cell_(cell), guard_(cell->mutex_) {}
        SharedSessionState* cell_;
        std::unique_lock<std::mutex> guard_;
    };
    // Locks whether poisoned or not; the caller asks.
    Lock lock() { return Lock(this); }
    void poison_for_test() {
        std::lock_guard g(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    ShellSessionState value_;
};

struct StdinChunk {
    std::string text;
    bool close_stdin = false;
};

// The bounded channel of a session's input (capacity 4). It closes when its
// last sender is released.
class InputChannel {
public:
    explicit InputChannel(std::size_t capacity) : capacity_(capacity) {}
    // False when full or closed; never waits.
    bool try_send(StdinChunk chunk);
    enum class Receive { chunk, timeout, closed };
    Receive receive_for(std::chrono::milliseconds wait, StdinChunk& out);
    void sender_added();
    void sender_released();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<StdinChunk> queue_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
};

// A sending end; copies are further senders of the same channel.
class InputSender {
public:
    explicit InputSender(std::shared_ptr<InputChannel> channel);
    InputSender(const InputSender& other);
    InputSender& operator=(const InputSender&) = delete;
    ~InputSender();
    bool try_send(StdinChunk chunk) { return channel_->try_send(std::move(chunk)); }

private:
    std::shared_ptr<InputChannel> channel_;
};

struct ShellSessionHandle {
    std::shared_ptr<InputSender> input;
    std::shared_ptr<SharedSessionState> state;
    std::shared_ptr<std::atomic<bool>> stop;
};

// What the worker needs to judge whether its session may go on.
struct ShellSessionWorkerContext {
    AppState* state = nullptr;  // what the folder guard reads
    std::string task_id;
    // True once the task has ended or is gone, or the user refused a
    // shell.session call of it: the runtime's answer, which the tools hand
    // down, so the session never reads the task map itself.
    std::function<bool()> task_stopped;
    std::string cwd;  // the working folder the call was admitted for
    // The folder guard; a refusal ends the session.
    std::function<Result<std::string>(AppState&, const std::string&)> authorize_path;
    controlled_process::Containment containment = controlled_process::Containment::automatic;
    // Test seam: runs in the worker before it starts the child.
    std::function<void()> before_start;
};

// True when the session has to end now: the task map is unusable, the task
// is gone or ended, a shell.session call of the task was refused by the
// user, or the working folder is no longer granted.
bool session_must_stop(const ShellSessionWorkerContext& context);

bool session_is_running(const ShellSessionHandle& handle);
enum class SessionStatus { running, completed, failed };

// One look at a session's state: the state object of the tool's replies
// (without "sessionId"), and what the tool decides by, taken from the state
// itself rather than read back out of the object.
struct SessionReport {
    json::Value state;
    SessionStatus status = SessionStatus::running;
    std::optional<controlled_process::StopReason> stop_reason;
};

SessionReport session_report(const ShellSessionHandle& handle);

// The limits a session's command is held to: its program and arguments
// within those of every command process, and no batch program. Nothing, or
// the refusal's text. shell.session's reader applies them to a Start, so a
// start past them is refused before the user is asked about it.
Done check_session_command(const std::string& program, const std::vector<std::string>& args);

// Starts the worker thread and waits (at most `reply_wait`) for it to
// confirm that the command runs. The command is one that
// check_session_command passed; the time limit is checked here.
Result<ShellSessionHandle> start_shell_session(std::string program, std::vector<std::string> args, std::string cwd,
                                               std::uint64_t timeout_ms, ShellSessionWorkerContext worker_context,
                                               std::chrono::milliseconds reply_wait = std::chrono::seconds(10));

}  // namespace varn::shell_sessions
