#include "shell_sessions/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "controlled_process/runner.hpp"
#include "controlled_process/texts.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"

#include <any>
#include <memory>
#include <utility>

namespace varn::shell_sessions {

namespace {

namespace ar = agent_runtime;
using ar::ToolContext;
using ar::ToolOutcome;

std::string_view shell_message(std::string_view code) {
    if (code == "PROMPT_NOT_FOUND") return kPromptNotFound;
    if (code == "CANCELLED") return kShellCancelled;
    if (code == "TIMEOUT") return kShellTimeout;
    return kShellFailed;
}

json::Value tool_error(std::string_view code, std::string_view message) {
    json::Value e = json::Value::object();
    e["code"] = std::string(code);
    e["message"] = std::string(message);
    return e;
}

controlled_process::ShellCommand to_command(const ShellInput& input) {
    controlled_process::ShellCommand c;
    c.program = input.program;
    c.args = input.args;
    c.cwd = input.cwd;
    c.timeoutMs = input.timeoutMs;
    c.stdin_text = input.stdin_text;
    for (const auto& step : input.inputSteps) c.inputSteps.push_back({step.waitFor, step.send});
    return c;
}

}  // namespace

ShellToolOps registry_shell_ops(std::function<Result<std::string>(AppState&, const std::string& path)> authorize_path) {
    ShellToolOps ops;
    ops.authorize_path = std::move(authorize_path);
    ops.run_shell_command = [](App& app, const ShellInput& input,
                               const std::string& task_id) -> Result<ShellRunOutcome> {
        auto r = controlled_process::run_shell_command(
            to_command(input), [&app, &task_id] { return ar::is_task_stopped_via_state(app, task_id); });
        if (!r) return std::unexpected(r.error());
        return ShellRunOutcome{std::move(r->output), r->exit_code, std::move(r->stop_reason)};
    };
    ops.validate_shell_session_call = [](AppState& state, const std::string& owner, const std::string& task_id,
                                         const Input& input) -> Result<std::string> {
        if (!sessions(state)) return std::unexpected(std::string(kSessionsUnavailable));
        return validate_shell_session_call(*sessions(state), owner, task_id, input);
    };
    ops.run_shell_session_operation = [](App& app, const std::string& owner, const std::string& task_id,
                                         const std::string& call_id, const Input& input, const std::string& cwd,
                                         const ShellToolOps& self) -> Result<SessionReport> {
        AppState& state = app.state();
        if (!sessions(state)) return std::unexpected(std::string(kSessionsUnavailable));
        ShellSessionWorkerContext context;
        context.state = &state;
        context.task_id = task_id;
        context.task_stopped = [&state, task_id] { return ar::is_task_stopped(state, task_id, kSessionToolName); };
        context.cwd = cwd;
        context.authorize_path = self.authorize_path;
        return run_shell_session_operation(*sessions(state), owner, task_id, call_id, input, std::move(context));
    };
    ops.task_has_running_session = [](AppState& state, const std::string& owner, const std::string& task_id) {
        return sessions(state) && task_has_running_session(*sessions(state), owner, task_id);
    };
    ops.stop_task_sessions = [](AppState& state, const std::string& owner, const std::string& task_id) {
        if (sessions(state)) stop_task_sessions(*sessions(state), owner, task_id);
    };
    return ops;
}

void add_shell_tools(ar::ToolTable& tools, ShellToolOps shell_ops) {
    auto ops = std::make_shared<const ShellToolOps>(std::move(shell_ops));

    // Every command asks; it runs in a granted folder.
    tools.add(ar::AgentTool{
        .name = "shell.run",
        .read = ar::reads(shell_input_from_json),
        .policy =
            [ops](const ToolContext& c) {
                auto cwd = ops->authorize_path(c.app.state(), ar::input_as<ShellInput>(c.input).cwd);
                if (!cwd) return ar::Verdict::refuse(std::move(cwd.error()));
                return ar::Verdict::ask();
            },
        // A command that exits otherwise than with 0 has run: its result
        // fails but keeps the output and the exit code.
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            const ShellInput& shell = ar::input_as<ShellInput>(c.input);
            auto run = ops->run_shell_command(c.app, shell, c.call.taskId);
            if (!run) return std::unexpected(std::move(run.error()));
            ToolOutcome outcome{.output = std::move(run->output), .path = shell.cwd, .exitCode = run->exitCode};
            if (run->exitCode == 0) return outcome;
            const std::string code = run->stopReason.value_or(std::string(kCodeShellFailed));
            outcome.error = tool_error(code, shell_message(code));
            return outcome;
        },
        .holds_worker = true,
    });

    // Reading and stopping a session of the task are allowed; starting one
    // and writing to one ask, and not again once the user refused either.
    // An input that does not read is refused, not malformed: its reading
    // error is the policy's first word.
    tools.add(ar::AgentTool{
        .name = "shell.session",
        .read = ar::reads(session_input_from_json),
        .unreadable = ar::Unreadable::refused,
        .policy =
            [ops](const ToolContext& c) {
                if (!c.input) return ar::Verdict::refuse(c.input.error());
                const Input& input = ar::input_as<Input>(c.input);
                AppState& state = c.app.state();
                auto cwd = ops->validate_shell_session_call(state, c.owner, c.call.taskId, input);
                if (!cwd) return ar::Verdict::refuse(std::move(cwd.error()));
                auto folder = ops->authorize_path(state, *cwd);
                if (!folder) return ar::Verdict::refuse(std::move(folder.error()));
                if (c.found) *c.found = *cwd;
                if (std::holds_alternative<Read>(input) || std::holds_alternative<Stop>(input))
                    return ar::Verdict::allow();
                if (auto refusal = ar::remembered_refusal(c, kSessionOperationRefused))
                    return ar::Verdict::refuse(std::move(*refusal));
                return ar::Verdict::ask();
            },
        // The working folder is the one the executor's policy found for this
        // very call a moment ago.
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            const ar::ToolCall& call = c.call;
            const Input& input = ar::input_as<Input>(c.input);
            const std::string* found = c.found ? std::any_cast<std::string>(c.found) : nullptr;
            Result<std::string> cwd =
                found ? Result<std::string>(*found)
                      : ops->validate_shell_session_call(c.app.state(), c.owner, call.taskId, input);
            if (!cwd) return std::unexpected(cwd.error());
            auto report = ops->run_shell_session_operation(c.app, c.owner, call.taskId, call.callId, input, *cwd, *ops);
            if (!report) return std::unexpected(report.error());
            ToolOutcome outcome;
            // A stop that cancelled the session did what it was asked.
            if (std::holds_alternative<Stop>(input) && report->stop_reason == controlled_process::kStopCancelled) {
                report->state["stopped"] = true;
                outcome.output = std::move(report->state);
                return outcome;
            }
            if (report->status == SessionStatus::failed) outcome.error = tool_error(kCodeSessionFailed, kSessionFailed);
            outcome.output = std::move(report->state);
            return outcome;
        },
        // The user's refusal stops what the task's sessions are doing.
        .on_refused = ops->stop_task_sessions,
    });

    tools.add(ar::TaskWork{.running = ops->task_has_running_session, .stop = ops->stop_task_sessions});
}

}  // namespace varn::shell_sessions
