/*
 * Runs one interactive shell command on a detached worker thread and publishes its progress
 * through a mutex-guarded shared state. start_shell_session builds that state, a stop flag and a
 * bounded input channel, then starts run_shell_session_worker. It waits on a one-shot reply slot
 * until the worker confirms the spawn, reports an error, or ends without answering. The worker
 * spawns the child, hands stdin to a writer thread fed by the channel, and polls output, stop
 * conditions and exit until the child ends. Callers send input through InputSender, set the shared
 * stop flag, and read results with session_is_running or session_report.
 */
#include "shell_sessions/session.hpp"

#include "controlled_process/child_io.hpp"
#include "controlled_process/pipe_writer.hpp"
#include "controlled_process/texts.hpp"
#include "shell_sessions/texts.hpp"
#include "util/text.hpp"

#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace varn::shell_sessions {

namespace cp = controlled_process;
using Clock = std::chrono::steady_clock;

// ---- Input channel ----

bool InputChannel::try_send(StdinChunk chunk) {
    std::lock_guard lock(mutex_);
    // A channel with no senders left counts as closed, so late input is refused as well as input
    // past capacity; nothing is queued when this returns false.
    if (senders_ == 0 || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(chunk));
    cv_.notify_one();
    return true;
}

InputChannel::Receive InputChannel::receive_for(std::chrono::milliseconds wait, StdinChunk& out) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; });
    // Queued chunks are still handed out after the last sender is released, so input sent before
    // closing reaches the writer; closed is reported only once the queue is empty.
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Receive::chunk;
    }
    // An empty queue while senders remain means the wait ran out; the writer treats that as a cue
    // to recheck its stop flag.
    return senders_ == 0 ? Receive::closed : Receive::timeout;
}

void InputChannel::sender_added() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void InputChannel::sender_released() {
    std::lock_guard lock(mutex_);
    // notify_all wakes every waiting receiver so each sees the close at once rather than at the
    // end of its wait.
    if (senders_ > 0 && --senders_ == 0) cv_.notify_all();
}

InputSender::InputSender(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {
    channel_->sender_added();
}
InputSender::InputSender(const InputSender& other) : channel_(other.channel_) { channel_->sender_added(); }
// Each destruction balances one sender_added; the last one closes the channel and ends the
// writer's receive loop.
InputSender::~InputSender() { channel_->sender_released(); }

// ---- Start reply: one message, or the worker gone without one ----

namespace {

// One-shot meeting point between the worker and start_shell_session: reply holds the first answer,
// and sender_gone tells the waiter that no answer can come any more.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<void>> reply;
    bool sender_gone = false;
};

class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(const ReplySender&) = delete;
    // Runs when the worker returns, so a waiter that got no reply wakes at once instead of using
    // up its whole reply_wait.
    ~ReplySender() {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_gone = true;
        slot_->cv.notify_all();
    }
    // A second reply finds the slot taken and is dropped.
    void send(Result<void> reply) {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->reply) slot_->reply = std::move(reply);
        slot_->cv.notify_all();
    }

private:
    std::shared_ptr<ReplySlot> slot_;
};

}  // namespace

bool session_must_stop(const ShellSessionWorkerContext& context) {
    // A missing state or a missing task_stopped callback counts as a stop, just as a task reported
    // stopped does.
    if (!context.state || !context.task_stopped || context.task_stopped()) return true;
    if (!context.authorize_path) return true;
    // The guard is asked afresh on each call, and the worker calls this on every poll, so a folder
    // whose grant is withdrawn ends the session within one poll interval.
    return !context.authorize_path(*context.state, context.cwd).has_value();
}

bool session_is_running(const ShellSessionHandle& handle) {
    auto lock = handle.state->lock();
    // A poisoned state counts as not running.
    if (lock.poisoned()) return false;
    return !lock->exit_code.has_value();
}

SessionReport session_report(const ShellSessionHandle& handle) {
    auto s = handle.state->lock();  // read even when poisoned
    // No exit code means running, a stop reason or a non-zero code means failed, and only code 0
    // without a reason means completed. Example: a child exiting 3 on its own is failed, and so is
    // one stopped for timeout, which is recorded as -1 with a reason.
    const SessionStatus status = !s->exit_code                            ? SessionStatus::running
                                 : (s->stop_reason || *s->exit_code != 0) ? SessionStatus::failed
                                                                          : SessionStatus::completed;
    json::Value v = json::Value::object();
    v["status"] = status == SessionStatus::running  ? "running"
                  : status == SessionStatus::failed ? "failed"
                                                    : "completed";
    v["stdout"] = s->stdout_text;
    v["stderr"] = s->stderr_text;
    v["exitCode"] = s->exit_code ? json::Value(*s->exit_code) : json::Value(nullptr);
    v["stopReason"] =
        s->stop_reason ? json::Value(std::string(cp::stop_reason_text(*s->stop_reason))) : json::Value(nullptr);
    v["stdoutTruncated"] = s->stdout_truncated;
    v["stderrTruncated"] = s->stderr_truncated;
    v["inputBytesQueued"] = s->input_bytes_queued;
    v["inputBytesWritten"] = s->input_bytes_written;
    v["stdinClosed"] = s->stdin_closed;
    v["stdinCloseRequested"] = s->stdin_close_requested;
    v["inputError"] = s->input_error ? json::Value(*s->input_error) : json::Value(nullptr);
    v["processTreeBounded"] = s->process_tree_bounded;
    v["outputLimitBytes"] = kOutputLimitBytes;
    return SessionReport{std::move(v), status, s->stop_reason};
}

// ---- Worker ----

namespace {

// Everything the worker thread owns, moved into it; each shared_ptr here is also held by the
// handle or by start_shell_session.
struct WorkerArgs {
    ShellSessionWorkerContext context;
    std::shared_ptr<InputChannel> input;  // the receiving side
    std::shared_ptr<ReplySlot> reply;
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<SharedSessionState> state;
    std::uint64_t timeout_ms = 0;
};

// Writer thread body: moves chunks from the channel into the child's stdin until it is stopped,
// the channel closes, a write fails or a chunk asks to close, then closes the descriptor itself.
void run_session_stdin_writer(std::shared_ptr<InputChannel> input, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<SharedSessionState> state, int fd) {
    cp::block_sigpipe_in_this_thread();
    while (!stop->load()) {
        StdinChunk chunk;
        const auto got = input->receive_for(cp::kPollInterval, chunk);
        // A timeout loops back so the stop flag is checked at least once per poll interval.
        if (got == InputChannel::Receive::timeout) continue;
        if (got == InputChannel::Receive::closed) break;
        const auto written = cp::write_all_polling(fd, chunk.text, [&] { return stop->load(); });
        // An abandoned write ends the loop without recording an error, since it comes from the
        // stop flag, not from the child.
        if (std::holds_alternative<cp::WriteAbandoned>(written)) break;
        auto s = state->lock();
        // The error text recorded here is what wait_session_process turns into the input_failed
        // stop reason on its next poll.
        if (const auto* failed = std::get_if<cp::WriteFailed>(&written)) {
            s->input_error = failed->text;
            break;
        }
        s->input_bytes_written += chunk.text.size();
        if (chunk.close_stdin) break;
    }
    ::close(fd);
    state->lock()->stdin_closed = true;
}

struct Ended {
    std::int32_t exit_code;
    std::optional<cp::StopReason> stop_reason;
};
struct Failed {
    std::string message;
};
using SessionWaitOutcome = std::variant<Ended, Failed>;

// Replaces the published text with the whole kept capture each time, decoded as UTF-8 lossily.
void publish_output(ShellSessionState& s, const cp::OutputCapture& out, const cp::OutputCapture& err) {
    s.stdout_text = util::utf8_lossy(out.kept);
    s.stderr_text = util::utf8_lossy(err.kept);
    s.stdout_truncated = out.truncated;
    s.stderr_truncated = err.truncated;
}

SessionWaitOutcome wait_session_process(cp::OutputCapture& out, cp::OutputCapture& err, WorkerArgs& w,
                                        Clock::time_point start, cp::JobBoundedChild& child) {
    // Each pass drains and publishes output before judging a stop, so the last output before a
    // stop is already visible.
    while (true) {
        if (auto r = cp::drain_pipe(out, child.stdout_fd()); !r) return Failed{r.error()};
        if (auto r = cp::drain_pipe(err, child.stderr_fd()); !r) return Failed{r.error()};
        bool input_failed = false;
        {
            auto s = w.state->lock();
            if (s.poisoned()) return Failed{std::string(kCommandStateUnavailable)};
            publish_output(*s, out, err);
            input_failed = s->input_error.has_value();
        }
        std::optional<cp::StopReason> reason;
        // Priority is cancellation, then the time limit, then input failure. Example: with
        // timeout_ms 5000 and the stop flag set at 6000 ms, the reason is cancelled.
        if (w.stop->load() || session_must_stop(w.context))
            reason = cp::StopReason::cancelled;
        else if (Clock::now() - start >= std::chrono::milliseconds(w.timeout_ms))
            reason = cp::StopReason::timeout;
        else if (input_failed)
            reason = cp::StopReason::input_failed;
        if (reason) {
            // The child is terminated and waited for before returning, and its own exit code is
            // replaced by -1.
            if (auto r = child.terminate(); !r) return Failed{r.error()};
            if (auto r = child.wait(); !r) return Failed{r.error()};
            return Ended{-1, reason};
        }
        auto status = child.try_wait();
        if (!status) return Failed{status.error()};
        // An empty inner optional means the child is still running.
        if (*status) return Ended{static_cast<std::int32_t>(**status), std::nullopt};
        std::this_thread::sleep_for(cp::kPollInterval);
    }
}

// Worker thread body. The do/while(false) block lets every early error break to one cleanup path
// that stops the writer, ends the child and writes the final state.
void run_shell_session_worker(WorkerArgs w) {
    ReplySender reply(w.reply);
    cp::OutputCapture out, err;
    std::optional<cp::JobBoundedChild> child;
    std::thread writer;
    std::optional<std::string> failure;
    std::optional<Ended> ended;
    bool writer_failed_to_start = false;

    auto must_stop = [&] { return w.stop->load() || session_must_stop(w.context); };
    do {
        if (w.context.before_start) w.context.before_start();
        // Checked before spawning so a task stopped while the thread was starting never launches a
        // command.
        if (must_stop()) {
            failure = std::string(kTaskStopped);
            break;
        }
        cp::SpawnRequest request;
        request.program = w.program;
        request.args = w.args;
        request.cwd = w.cwd;
        request.pipe_stdin = true;
        request.env = cp::child_environment();
        request.containment = w.context.containment;
        auto spawned = cp::spawn_job_bounded(request);
        if (!spawned) {
            const auto& e = spawned.error();
            switch (e.kind) {
                case cp::SpawnError::Kind::job:
                    failure = e.text;
                    break;
                case cp::SpawnError::Kind::start:
                    failure = std::string(cp::kCommandStartErrorPrefix) + e.text;
                    break;
                case cp::SpawnError::Kind::assign:
                    failure = std::string(kCannotBound);
                    break;
            }
            break;
        }
        child.emplace(std::move(*spawned));
        w.state->lock()->process_tree_bounded = child->tree_bounded();
        if (child->stdout_fd() < 0)
            failure = std::string(kMissingOutput);
        else if (child->stderr_fd() < 0)
            failure = std::string(kMissingErrorOutput);
        if (failure) break;
        // From here each early exit must close stdin_fd itself, until the writer thread takes it
        // over.
        const int stdin_fd = child->take_stdin();
        if (stdin_fd < 0) {
            failure = std::string(kMissingInput);
            break;
        }
        cp::set_nonblocking(stdin_fd);
        // Checked again because spawning takes time; the child already started is ended in
        // cleanup.
        if (must_stop()) {
            ::close(stdin_fd);
            failure = std::string(kTaskStopped);
            break;
        }
        try {
            writer = std::thread(run_session_stdin_writer, w.input, w.stop, w.state, stdin_fd);
        } catch (const std::system_error& e) {
            ::close(stdin_fd);
            writer_failed_to_start = true;
            failure = std::string(cp::kCommandStartErrorPrefix) + util::os_error_text(e.code().value());
            break;
        }
        // The time limit counts from here, after the writer runs, not from the spawn.
        const auto start = Clock::now();
        // Once this success is sent, a later failure cannot change the start's answer, because
        // send drops a second reply.
        reply.send({});
        auto outcome = wait_session_process(out, err, w, start, *child);
        if (auto* e = std::get_if<Ended>(&outcome))
            ended = *e;
        else
            failure = std::get<Failed>(outcome).message;
    } while (false);

    // The end: the writer leaves within one poll once the flag is set; the
    // job's remaining processes end with it.
    w.stop->store(true);
    if (child) (void)child->terminate();
    // The handle's sender keeps the channel open, so only the flag set above lets the writer leave
    // and this join return.
    if (writer.joinable()) writer.join();
    // A last drain picks up output written between the final poll and termination; its errors are
    // ignored because the session is ending.
    if (child) {
        (void)cp::drain_pipe(out, child->stdout_fd());
        (void)cp::drain_pipe(err, child->stderr_fd());
        child->close_output_pipes();
        child.reset();
    }
    w.input.reset();
    {
        auto s = w.state->lock();
        publish_output(*s, out, err);
        // Without an Ended result the session is marked failed with exit code -1 and the failure
        // text in input_error.
        if (failure || !ended) {
            // A thread that could not be started leaves the start
            // unconfirmed rather than answered.
            if (!writer_failed_to_start && failure) reply.send(std::unexpected(*failure));
            s->exit_code = -1;
            s->stop_reason = cp::StopReason::session_failed;
            s->input_error = failure.value_or(std::string(kCommandStateUnavailable));
        } else {
            s->exit_code = ended->exit_code;
            s->stop_reason = ended->stop_reason;
        }
        // Both stdin flags are set whatever happened, since no stdin descriptor of the session is
        // left open.
        s->stdin_close_requested = true;
        s->stdin_closed = true;
    }
}

}  // namespace

Done check_session_command(const std::string& program, const std::vector<std::string>& args) {
    if (!cp::args_within_limits(program, args)) return fail(kStartArgsInvalid);
    if (cp::is_batch_program(program)) return fail(kBatchRefused);
    return kOk;
}

Result<ShellSessionHandle> start_shell_session(std::string program, std::vector<std::string> args, std::string cwd,
                                               std::uint64_t timeout_ms, ShellSessionWorkerContext worker_context,
                                               std::chrono::milliseconds reply_wait) {
    // Accepted range is 1 to kTimeoutMaxMs inclusive, so 0 is refused.
    if (timeout_ms < 1 || timeout_ms > kTimeoutMaxMs) return fail(kStartArgsInvalid);

    auto state = std::make_shared<SharedSessionState>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto channel = std::make_shared<InputChannel>(kInputQueueCapacity);
    // The handle holds the channel's sender; on any failure below this local handle is destroyed,
    // which closes the channel.
    ShellSessionHandle handle{std::make_shared<InputSender>(channel), state, stop};
    auto slot = std::make_shared<ReplySlot>();

    WorkerArgs w{std::move(worker_context),
                 channel,
                 slot,
                 std::move(program),
                 std::move(args),
                 std::move(cwd),
                 stop,
                 state,
                 timeout_ms};
    try {
        std::thread(run_shell_session_worker, std::move(w)).detach();
    } catch (const std::system_error& e) {
        // The platform refused a thread: nothing was started, nothing is kept.
        return std::unexpected(std::string(cp::kCommandStartErrorPrefix) + util::os_error_text(e.code().value()));
    }

    std::unique_lock lock(slot->mutex);
    // Wakes on the first reply or when the worker's ReplySender is destroyed; if neither happens
    // within reply_wait, no reply is found.
    slot->cv.wait_for(lock, reply_wait, [&] { return slot->reply.has_value() || slot->sender_gone; });
    if (slot->reply) {
        if (*slot->reply) return handle;
        return std::unexpected(slot->reply->error());
    }
    // With no answer in time the stop flag makes the worker wind down at its next check, and any
    // late reply goes unread.
    stop->exchange(true);
    return std::unexpected(std::string(kStartNotConfirmed));
}

}  // namespace varn::shell_sessions
