#pragma once
// Running one program to its end inside a job: the one-shot runner of the
// automation scripts and the agent's shell.run tool.
#include "controlled_process/job.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varn::controlled_process {

// Asked before the start and on every 20 ms pass: true once the task on
// whose behalf the program runs has stopped (the agent runtime wires it to
// its stopped-task test).
using StopCheck = std::function<bool()>;

// (`stdout` and `stderr` are macros of the C library, hence the names.)
struct ProcessOutcome {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::string> stop_reason;  // "TIMEOUT", "CANCELLED", ...
    std::int32_t exit_code = -1;             // -1 whenever there is a stop reason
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

struct InputStep {
    std::string waitFor;
    std::string send;
};

// The shell.run input as the agent runtime has read it.
struct ShellCommand {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::uint64_t timeoutMs = 0;
    std::optional<std::string> stdin_text;
    std::vector<InputStep> inputSteps;
};

struct ShellRunResult {
    // {stdout, stderr, stopReason, truncatedLimitBytes, stdoutTruncated,
    //  stderrTruncated, processTreeBounded}
    json::Value output;
    std::int32_t exit_code = -1;
    std::optional<std::string> stop_reason;  // as in the object's "stopReason"
};

// The shell.run tool. Gives the result object and the exit code, or a
// message when the input is refused or the command cannot be run.
std::expected<ShellRunResult, std::string> run_shell_command(const ShellCommand& command, const StopCheck& is_stopped,
                                                             Containment containment = Containment::automatic);

// The shell.run result object of an outcome.
json::Value shell_result_object(const ProcessOutcome& outcome);

}  // namespace varn::controlled_process
