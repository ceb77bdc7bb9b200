#pragma once
// Running one program to its end inside a job: the one-shot runner of the
// automation scripts and the agent's shell.run tool.
#include "controlled_process/job.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::controlled_process {

// Asked before the start and on every 20 ms pass: true once the task on
// whose behalf the program runs has stopped (the agent runtime wires it to
// its stopped-task test).
using StopCheck = std::function<bool()>;

// Why a program was ended, or ended otherwise than it was asked to; the
// tools show it as its upper-case word (stop_reason_text).
enum class StopReason {
    timeout,           // its time ran out
    cancelled,         // its task stopped, or it was told to stop
    input_failed,      // a session's input could not be delivered
    prompt_not_found,  // it ended before a scripted prompt showed
    session_failed,    // a session could not be run or watched
};

// "TIMEOUT", "CANCELLED", "INPUT_FAILED", "PROMPT_NOT_FOUND", "SESSION_FAILED".
std::string_view stop_reason_text(StopReason reason);

// (`stdout` and `stderr` are macros of the C library, hence the names.)
struct ProcessOutcome {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<StopReason> stop_reason;
    std::int32_t exit_code = -1;  // -1 whenever there is a stop reason
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool process_tree_bounded = false;  // the tree sat in a cgroup of its own
};

struct RunOptions {
    Containment containment = Containment::automatic;
    // The one-shot runner's fixed limit; tests shorten it.
    std::chrono::milliseconds time_limit = kDefaultControlledRunLimit;
    static constexpr std::chrono::milliseconds kDefaultControlledRunLimit{20000};
    // Written whole to the program's standard input, which then ends; without
    // it the program gets no standard input at all.
    std::optional<std::string> input;
};

// Runs `program` with `args` in `cwd`: standard input as `options` says, the
// allow-listed environment, at most 20 seconds, ended early when
// `is_stopped` says so.
std::expected<ProcessOutcome, std::string> run_controlled_process(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& cwd, const StopCheck& is_stopped,
                                                                  const RunOptions& options = {});

// Whether a program's name and its arguments lie within the limits shared
// by every command process (a runner's, shell.run's and a shell session's):
// a name not empty and at most kProgramMaxBytes long, at most kMaxArgs
// arguments of at most kArgMaxBytes each.
bool args_within_limits(const std::string& program, const std::vector<std::string>& args);

// One scripted answer to a prompt of a shell.run command: `send` goes to
// its standard input once `waitFor` shows on its standard output.
struct InputStep {
    std::string waitFor;
    std::string send;
};

inline constexpr std::uint64_t kDefaultShellTimeoutMs = 30000;

// shell.run's input, the agent tool's record (its reader is the tool's).
struct ShellInput {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;  // as the caller sent it
    std::uint64_t timeoutMs = kDefaultShellTimeoutMs;
    std::optional<std::string> stdin_text;  // key "stdin"
    std::vector<InputStep> inputSteps;
};

// The limits shell.run holds a command to (its steps, its input, its
// program and arguments, its time-out, no batch program): nothing, or the
// refusal's text. The tool's reader applies them, so a command past them is
// refused before the user is asked about it.
Done check_shell_input(const ShellInput& input);

// The shell.run tool: runs `input`, which check_shell_input passed, in the
// folder `cwd` (the one the tool's policy checked, links resolved). Gives
// the outcome, or a message when the command cannot be run.
std::expected<ProcessOutcome, std::string> run_shell_command(const ShellInput& input, const std::string& cwd,
                                                             const StopCheck& is_stopped,
                                                             Containment containment = Containment::automatic);

// The shell.run result object of an outcome: {stdout, stderr, stopReason,
// truncatedLimitBytes, stdoutTruncated, stderrTruncated, processTreeBounded}.
json::Value shell_result_object(const ProcessOutcome& outcome);

}  // namespace varn::controlled_process
