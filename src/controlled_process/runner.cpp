/*
 * Runs one child to its end inside a job. run_bounded spawns it through spawn_job_bounded and
 * hands its standard input to a writer thread over a ChunkChannel. It then loops, draining stdout
 * and stderr, checking stop, time limit, scripted prompts and exit, until one of them ends the
 * run. At the end it terminates and drains again, joins the writer for at most two seconds and
 * fills a ProcessOutcome. run_controlled_process and run_shell_command only build the SpawnRequest
 * and StdinPlan; check_shell_input holds shell.run to its limits before any of that.
 */
#include "controlled_process/runner.hpp"

#include "controlled_process/pipe_writer.hpp"
#include "controlled_process/texts.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace varn::controlled_process {

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of a run waits for the stdin writer to notice that its
// reader has gone, before abandoning the rest of the input.
constexpr auto kWriterJoinWait = std::chrono::seconds(2);

std::string with_prefix(std::string_view prefix, const std::string& text) { return std::string(prefix) + text; }

// The unbounded first-in-first-out channel between a run and its stdin writer.
class ChunkChannel {
public:
    // False once the writer has gone (it stopped at a failed write).
    bool send(std::string chunk) {
        std::lock_guard lock(mutex_);
        // Set by receiver_left once the writer has stopped, so later chunks are refused rather
        // than queued with nobody to take them.
        if (receiver_gone_) return false;
        chunks_.push_back(std::move(chunk));
        cv_.notify_one();
        return true;
    }
    void receiver_left() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_one();
    }
    // A chunk, or nothing once the channel is closed and empty or `abandon` is set.
    std::optional<std::string> receive(const std::atomic<bool>& abandon) {
        std::unique_lock lock(mutex_);
        while (chunks_.empty() && !closed_) {
            // `abandon` is looked at only while nothing is queued, and again after each wait of at
            // most kPollInterval, so queued chunks are still handed out first.
            if (abandon) return std::nullopt;
            cv_.wait_for(lock, kPollInterval);
        }
        // The loop ended with an empty queue, so the channel is closed: end of input.
        if (chunks_.empty()) return std::nullopt;
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        return c;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// The stdin writer: writes every chunk whole, then closes the pipe. Gives
// the error of the failed write, if any.
std::optional<std::string> run_stdin_writer(ChunkChannel& channel, int fd, const std::atomic<bool>& abandon) {
    // With SIGPIPE blocked, a write after the child's reader has gone fails with EPIPE and becomes
    // WriteFailed rather than a signal to the process.
    block_sigpipe_in_this_thread();
    std::optional<std::string> error;
    while (auto chunk = channel.receive(abandon)) {
        auto r = write_all_polling(fd, *chunk, [&] { return abandon.load(); });
        if (auto* failed = std::get_if<WriteFailed>(&r)) {
            error = failed->text;
            break;
        }
        // Abandonment ends the writer with no error, so the run does not report it as a delivery
        // failure.
        if (std::holds_alternative<WriteAbandoned>(r)) break;
    }
    // Marked before the fd is closed, so a send racing with the writer's end is refused instead of
    // queued.
    channel.receiver_left();
    ::close(fd);
    return error;
}

struct StdinPlan {
    std::optional<std::string> whole;  // sent at once, then the input ends
    const std::vector<InputStep>* steps = nullptr;
    // An empty `whole` string still counts as input: the child then gets a pipe that ends at once.
    // A null or empty step list with no `whole` leaves the child without a stdin pipe.
    bool used() const { return whole.has_value() || (steps && !steps->empty()); }
};

// The run itself, shared by both callers; `limit` counts from just before
// the child is described.
std::expected<ProcessOutcome, std::string> run_bounded(SpawnRequest request, const StdinPlan& input,
                                                       std::chrono::milliseconds limit, const StopCheck& is_stopped) {
    ProcessOutcome outcome;
    // A task already stopped never starts the child; the tree flag is then taken from the
    // containment setting and the cgroup status alone.
    if (is_stopped && is_stopped()) {
        outcome.stop_reason = StopReason::cancelled;
        outcome.exit_code = -1;
        outcome.process_tree_bounded = request.containment == Containment::automatic && containment_status().cgroup;
        return outcome;
    }
    // Taken before the spawn, so the time the spawn takes counts against `limit`.
    const auto start = Clock::now();
    request.pipe_stdin = input.used();
    request.env = child_environment();

    // Each spawn error kind gets its own prefix before the system's text.
    auto spawned = spawn_job_bounded(request);
    if (!spawned) {
        const auto& e = spawned.error();
        switch (e.kind) {
            case SpawnError::Kind::job:
                return std::unexpected(with_prefix(kProcessGroupErrorPrefix, e.text));
            case SpawnError::Kind::assign:
                return std::unexpected(with_prefix(kAssignErrorPrefix, e.text));
            case SpawnError::Kind::start:
                return std::unexpected(with_prefix(kCommandStartErrorPrefix, e.text));
        }
    }
    JobBoundedChild child = std::move(*spawned);
    if (child.stdout_fd() < 0) return std::unexpected(std::string(kMissingStdout));
    if (child.stderr_fd() < 0) return std::unexpected(std::string(kMissingStderr));

    // Standard input, fed by a thread of its own.
    std::shared_ptr<ChunkChannel> channel;
    std::shared_ptr<std::atomic<bool>> abandon;
    std::future<std::optional<std::string>> writer;
    bool sender_held = false;
    if (input.used()) {
        const int fd = child.take_stdin();
        if (fd < 0) return std::unexpected(std::string(kMissingStdin));
        // Non-blocking so write_all_polling can wait in short polls and see `abandon` between
        // them.
        set_nonblocking(fd);
        channel = std::make_shared<ChunkChannel>();
        abandon = std::make_shared<std::atomic<bool>>(false);
        try {
            // std::async can throw std::system_error when no thread can be started; the writer
            // then never owns the fd, so it is closed here.
            writer = std::async(std::launch::async,
                                [channel, abandon, fd] { return run_stdin_writer(*channel, fd, *abandon); });
        } catch (const std::system_error&) {
            ::close(fd);
            return std::unexpected(std::string(kInputThreadStopped));
        }
        // True while the run may still send chunks; input given whole is sent and closed at once,
        // so the flag drops again.
        sender_held = true;
        if (input.whole) {
            if (!channel->send(*input.whole)) return std::unexpected(std::string(kInputThreadStopped));
            channel->close();
            sender_held = false;
        }
    }
    // Whatever happens from here on, the writer must not outlive the run.
    struct WriterGuard {
        std::shared_ptr<std::atomic<bool>> abandon;
        std::shared_ptr<ChunkChannel> channel;
        ~WriterGuard() {
            if (abandon) *abandon = true;
            if (channel) channel->close();
        }
    } writer_guard{abandon, channel};

    OutputCapture out, err;
    std::size_t next_step = 0;
    const std::size_t step_count = input.steps ? input.steps->size() : 0;
    std::optional<StopReason> reason;
    bool exited = false;
    int exit_status = 0;
    bool out_open = true, err_open = true;

    // Each pass drains both pipes, then checks stop, time limit, the next prompt and exit, in that
    // order, so output written just before an exit or stop is still captured.
    while (true) {
        if (auto r = drain_pipe(out, child.stdout_fd()); !r) return std::unexpected(r.error());
        if (auto r = drain_pipe(err, child.stderr_fd()); !r) return std::unexpected(r.error());
        if (is_stopped && is_stopped()) {
            reason = StopReason::cancelled;
            break;
        }
        if (Clock::now() - start >= limit) {
            reason = StopReason::timeout;
            break;
        }
        if (next_step < step_count) {
            const InputStep& step = (*input.steps)[next_step];
            // Prompts are matched one step at a time on the captured stdout tail. Clearing the
            // tail after a match keeps the same text from also matching the next step, e.g. two
            // steps both waiting for "Password:".
            if (out.tail.find(step.waitFor) != std::string::npos) {
                // Reached when input was given whole and already closed, and steps are present as
                // well.
                if (!sender_held) return std::unexpected(std::string(kStdinClosed));
                if (!channel->send(step.send)) return std::unexpected(std::string(kInputThreadStopped));
                out.tail.clear();
                ++next_step;
                // After the last step the input ends, so a child reading to end of input can
                // finish.
                if (next_step == step_count) {
                    channel->close();
                    sender_held = false;
                }
            }
        }
        auto status = child.try_wait();
        if (!status) return std::unexpected(status.error());
        if (*status) {
            exited = true;
            exit_status = **status;
            // An exit with steps left is reported as prompt_not_found, and its exit code becomes
            // -1 below.
            if (next_step < step_count) reason = StopReason::prompt_not_found;
            break;
        }
        child.wait_for_news(out_open, err_open);
    }

    // Only a stop or time-out gets here without an exit; the child is ended and reaped for its
    // status.
    if (!exited) {
        if (auto r = child.terminate(); !r) return std::unexpected(r.error());
        auto status = child.wait();
        if (!status) return std::unexpected(status.error());
        exit_status = *status;
    }

    // Ending.
    if (sender_held) {
        channel->close();
        sender_held = false;
    }
    // Called on every path, also after the child exited by itself, since the writer's join below
    // counts on the job having ended.
    if (auto r = child.terminate(); !r) return std::unexpected(r.error());
    if (auto r = drain_pipe(out, child.stdout_fd()); !r) return std::unexpected(r.error());
    if (auto r = drain_pipe(err, child.stderr_fd()); !r) return std::unexpected(r.error());
    if (writer.valid()) {
        // The job has ended, so the pipe's reader is gone and the writer
        // finishes at once; a reader that escaped the fallback's sweep
        // cannot hold the run beyond the bound.
        if (writer.wait_for(kWriterJoinWait) != std::future_status::ready) *abandon = true;
        std::optional<std::string> write_error;
        try {
            write_error = writer.get();
        } catch (...) {
            return std::unexpected(std::string(kStdinThreadFailed));
        }
        // A delivery error is reported only when no stop reason is set: a child killed by the
        // time-out or a cancel breaks its pipe, and that run still reports TIMEOUT or CANCELLED.
        if (write_error && !reason) return std::unexpected(with_prefix(kStdinDeliveryErrorPrefix, *write_error));
    }

    outcome.stdout_truncated = out.truncated;
    outcome.stderr_truncated = err.truncated;
    outcome.stdout_text = captured_output_text(std::move(out));
    outcome.stderr_text = captured_output_text(std::move(err));
    outcome.stop_reason = reason;
    // Any stop reason, prompt_not_found included, replaces the real exit status with -1.
    outcome.exit_code = reason ? -1 : static_cast<std::int32_t>(exit_status);
    outcome.process_tree_bounded = child.tree_bounded();
    child.close_output_pipes();
    return outcome;
}

}  // namespace

bool args_within_limits(const std::string& program, const std::vector<std::string>& args) {
    // An empty program name fails here too, not only an over-long one.
    if (program.empty() || program.size() > kProgramMaxBytes) return false;
    if (args.size() > kMaxArgs) return false;
    for (const auto& a : args)
        if (a.size() > kArgMaxBytes) return false;
    return true;
}

std::string_view stop_reason_text(StopReason reason) {
    switch (reason) {
        case StopReason::timeout:
            return kStopTimeout;
        case StopReason::cancelled:
            return kStopCancelled;
        case StopReason::input_failed:
            return kStopInputFailed;
        case StopReason::prompt_not_found:
            return kStopPromptNotFound;
        case StopReason::session_failed:
            return kStopSessionFailed;
    }
    // Reached only for a value outside the enumerators.
    return kStopSessionFailed;
}

std::expected<ProcessOutcome, std::string> run_controlled_process(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& cwd, const StopCheck& is_stopped,
                                                                  const RunOptions& options) {
    // Only name and arguments are checked here; `options.time_limit` is taken as given.
    if (!args_within_limits(program, args)) return std::unexpected(std::string(kArgsOrTimeoutInvalid));
    if (is_batch_program(program)) return std::unexpected(std::string(kBatchRefused));
    SpawnRequest request;
    request.program = program;
    request.args = args;
    request.cwd = cwd;
    request.containment = options.containment;
    // Input given whole only; `steps` stays null, so no prompt matching happens.
    return run_bounded(std::move(request), StdinPlan{options.input}, options.time_limit, is_stopped);
}

json::Value shell_result_object(const ProcessOutcome& outcome) {
    json::Value v = json::Value::object();
    v["stdout"] = outcome.stdout_text;
    v["stderr"] = outcome.stderr_text;
    // A run without a stop reason gets JSON null, not an empty string.
    v["stopReason"] =
        outcome.stop_reason ? json::Value(std::string(stop_reason_text(*outcome.stop_reason))) : json::Value(nullptr);
    // Always the capture limit, whether or not anything was truncated.
    v["truncatedLimitBytes"] = static_cast<std::uint64_t>(OUTPUT_LIMIT_BYTES);
    v["stdoutTruncated"] = outcome.stdout_truncated;
    v["stderrTruncated"] = outcome.stderr_truncated;
    v["processTreeBounded"] = outcome.process_tree_bounded;
    return v;
}

// Checks run in a fixed order: steps, then stdin, then program and time-out, then batch programs,
// and the first failure is the one reported. For example, 16 steps sending 4096 bytes each total
// 65536 bytes and pass; one more byte fails with kStepsInvalid.
Done check_shell_input(const ShellInput& input) {
    const auto& steps = input.inputSteps;
    const auto steps_invalid = [&] {
        if (steps.size() > kMaxInputSteps) return true;
        for (const auto& s : steps)
            if (s.waitFor.empty() || s.waitFor.size() > kWaitForMaxBytes) return true;
        return false;
    };
    if (steps_invalid()) return fail(kStepsInvalid);
    if (steps.empty()) {
        // The stdin length limit applies only without steps; with steps any stdin at all is
        // refused.
        if (input.stdin_text && input.stdin_text->size() > kShellStdinMaxBytes) return fail(kStdinTooLong);
    } else {
        std::size_t total = 0;
        for (const auto& s : steps) total += s.send.size();
        if (total > kStepSendTotalMaxBytes) return fail(kStepsInvalid);
        if (input.stdin_text) return fail(kStdinWithSteps);
    }
    // The time-out must lie between 1 and 120000 ms; zero is refused.
    if (!args_within_limits(input.program, input.args) || input.timeoutMs == 0 || input.timeoutMs > kShellTimeoutMaxMs)
        return fail(kArgsOrTimeoutInvalid);
    if (is_batch_program(input.program)) return fail(kBatchRefused);
    return kOk;
}

std::expected<ProcessOutcome, std::string> run_shell_command(const ShellInput& input, const std::string& cwd,
                                                             const StopCheck& is_stopped, Containment containment) {
    SpawnRequest request;
    request.program = input.program;
    request.args = input.args;
    request.cwd = cwd;
    request.containment = containment;
    StdinPlan plan;
    // Both are passed on unchecked; with both present the first step fails with kStdinClosed,
    // since the whole input has already closed the channel.
    plan.whole = input.stdin_text;
    plan.steps = &input.inputSteps;
    return run_bounded(std::move(request), plan, std::chrono::milliseconds(input.timeoutMs), is_stopped);
}

}  // namespace varn::controlled_process
