#include "shell_sessions/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "controlled_process/runner.hpp"
#include "controlled_process/texts.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"

#include <any>
#include <memory>
#include <utility>
#include <variant>

namespace varn::shell_sessions {

namespace {

namespace ar = agent_runtime;
namespace cp = controlled_process;
using ar::ToolContext;
using ar::ToolOutcome;

std::string_view shell_message(std::optional<cp::StopReason> reason) {
    if (!reason) return kShellFailed;
    switch (*reason) {
        case cp::StopReason::prompt_not_found:
            return kPromptNotFound;
        case cp::StopReason::cancelled:
            return kShellCancelled;
        case cp::StopReason::timeout:
            return kShellTimeout;
        default:
            return kShellFailed;
    }
}

json::Value tool_error(std::string_view code, std::string_view message) {
    json::Value e = json::Value::object();
    e["code"] = std::string(code);
    e["message"] = std::string(message);
    return e;
}

// shell.run's input: the record, and the limits of a command, so that a
// command past them is refused before the user is asked about it.
ar::ToolReading read_shell_run(const json::Value& value) {
    auto input = shell_input_from_json(value);
    if (!input) return std::unexpected(ar::InputFault{std::move(input.error())});
    if (auto checked = cp::check_shell_input(*input); !checked)
        return std::unexpected(ar::InputFault{std::move(checked.error()), true});
    return ar::ToolInput(std::move(*input));
}

// shell.session's input: the record, and for a Start the limits of its
// command, so that a start past them is refused before the user is asked
// about it. Its time limit is the policy's (validate_shell_session_call).
ar::ToolReading read_shell_session(const json::Value& value) {
    auto input = session_input_from_json(value);
    if (!input) return std::unexpected(ar::InputFault{std::move(input.error())});
    if (const auto* start = std::get_if<Start>(&*input))
        if (auto checked = check_session_command(start->program, start->args); !checked)
            return std::unexpected(ar::InputFault{std::move(checked.error()), true});
    return ar::ToolInput(std::move(*input));
}

// The folder a session call works in, as the folder guard answers for it:
// its canonical path, every link resolved.
Result<std::string> session_folder(const ShellToolOps& ops, const ToolContext& c) {
    auto cwd = ops.validate_shell_session_call(c.app.state(), c.owner, c.call.taskId, ar::input_as<Input>(c.input));
    if (!cwd) return cwd;
    return ops.authorize_path(c.app.state(), *cwd);
}

// The folder the executor's policy checked for this very call a moment ago
// (ToolContext::found), or, for a run without it, `check` now. A run works
// there, never in the path as sent, whose links may point elsewhere by now.
template <typename Check>
Result<std::string> found_folder(const ToolContext& c, Check check) {
    if (const std::string* found = c.found ? std::any_cast<std::string>(c.found) : nullptr) return *found;
    return check();
}

}  // namespace

ShellToolOps registry_shell_ops(std::function<Result<std::string>(AppState&, const std::string& path)> authorize_path) {
    ShellToolOps ops;
    ops.authorize_path = std::move(authorize_path);
    ops.run_shell_command = [](App& app, const ShellInput& input, const std::string& cwd,
                               const std::string& task_id) -> Result<cp::ProcessOutcome> {
        return cp::run_shell_command(input, cwd,
                                     [&app, &task_id] { return ar::is_task_stopped_via_state(app, task_id); });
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

    // Every command asks; it runs in a granted folder, the canonical one its
    // policy checked. The result's path is the cwd as the caller sent it.
    tools.add(ar::AgentTool{
        .name = "shell.run",
        .read = read_shell_run,
        .policy =
            [ops](const ToolContext& c) {
                auto cwd = ops->authorize_path(c.app.state(), ar::input_as<ShellInput>(c.input).cwd);
                if (!cwd) return ar::Verdict::refuse(std::move(cwd.error()));
                if (c.found) *c.found = std::move(*cwd);
                return ar::Verdict::ask();
            },
        // A command that exits otherwise than with 0 has run: its result
        // fails but keeps the output and the exit code.
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            const ShellInput& shell = ar::input_as<ShellInput>(c.input);
            auto cwd = found_folder(c, [&] { return ops->authorize_path(c.app.state(), shell.cwd); });
            if (!cwd) return std::unexpected(std::move(cwd.error()));
            auto run = ops->run_shell_command(c.app, shell, *cwd, c.call.taskId);
            if (!run) return std::unexpected(std::move(run.error()));
            ToolOutcome outcome{.output = cp::shell_result_object(*run), .path = shell.cwd, .exitCode = run->exit_code};
            if (run->exit_code == 0) return outcome;
            const std::string_view code = run->stop_reason ? cp::stop_reason_text(*run->stop_reason) : kCodeShellFailed;
            outcome.error = tool_error(code, shell_message(run->stop_reason));
            return outcome;
        },
        .holds_worker = true,
    });

    // Reading and stopping a session of the task are allowed; starting one
    // and writing to one ask, and not again once the user refused either.
    // An input that does not read, or a Start past its command's limits, is
    // refused, not malformed: the reader's text is the policy's first word.
    tools.add(ar::AgentTool{
        .name = "shell.session",
        .read = read_shell_session,
        .unreadable = ar::Unreadable::refused,
        .policy =
            [ops](const ToolContext& c) {
                if (!c.input) return ar::Verdict::refuse(c.input.error().text);
                const Input& input = ar::input_as<Input>(c.input);
                auto folder = session_folder(*ops, c);
                if (!folder) return ar::Verdict::refuse(std::move(folder.error()));
                if (c.found) *c.found = std::move(*folder);
                if (std::holds_alternative<Read>(input) || std::holds_alternative<Stop>(input))
                    return ar::Verdict::allow();
                if (auto refusal = ar::remembered_refusal(c, kSessionOperationRefused))
                    return ar::Verdict::refuse(std::move(*refusal));
                return ar::Verdict::ask();
            },
        // A session starts in the folder its policy checked.
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            const ar::ToolCall& call = c.call;
            const Input& input = ar::input_as<Input>(c.input);
            auto cwd = found_folder(c, [&] { return session_folder(*ops, c); });
            if (!cwd) return std::unexpected(cwd.error());
            auto report = ops->run_shell_session_operation(c.app, c.owner, call.taskId, call.callId, input, *cwd, *ops);
            if (!report) return std::unexpected(report.error());
            ToolOutcome outcome;
            // A stop that cancelled the session did what it was asked.
            if (std::holds_alternative<Stop>(input) && report->stop_reason == cp::StopReason::cancelled) {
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
