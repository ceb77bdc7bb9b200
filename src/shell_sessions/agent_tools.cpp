#include "shell_sessions/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "controlled_process/runner.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"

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

bool member_is_text(const json::Value& v, const char* key, std::string_view text) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

SessionOperation operation_of(const Input& input) {
    switch (input.index()) {
        case 0:
            return SessionOperation::start;
        case 1:
            return SessionOperation::read;
        case 2:
            return SessionOperation::write;
        default:
            return SessionOperation::stop;
    }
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
        return ShellRunOutcome{std::move(r->output), r->exit_code};
    };
    ops.session_operation = [](const json::Value& input) -> Result<SessionOperation> {
        auto read = session_input_from_json(input);
        if (!read) return std::unexpected(read.error());
        return operation_of(*read);
    };
    ops.validate_shell_session_call = [](AppState& state, const std::string& owner, const std::string& task_id,
                                         const json::Value& input) -> Result<std::string> {
        auto read = session_input_from_json(input);
        if (!read) return std::unexpected(read.error());
        if (!sessions(state)) return std::unexpected(std::string(kSessionsUnavailable));
        return validate_shell_session_call(*sessions(state), owner, task_id, *read);
    };
    ops.run_shell_session_operation = [](App& app, const std::string& owner, const std::string& task_id,
                                         const std::string& call_id, const json::Value& input, const std::string& cwd,
                                         const ShellToolOps& self) -> Result<json::Value> {
        auto read = session_input_from_json(input);
        if (!read) return std::unexpected(read.error());
        AppState& state = app.state();
        if (!sessions(state)) return std::unexpected(std::string(kSessionsUnavailable));
        ShellSessionWorkerContext context;
        context.state = &state;
        context.task_id = task_id;
        context.task_stopped = [&state, task_id] { return ar::is_task_stopped(state, task_id, kSessionToolName); };
        context.cwd = cwd;
        context.authorize_path = self.authorize_path;
        return run_shell_session_operation(*sessions(state), owner, task_id, call_id, *read, std::move(context));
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
            ToolOutcome outcome{.output = run->output, .path = shell.cwd, .exitCode = run->exitCode};
            if (run->exitCode == 0) return outcome;
            std::string code(kCodeShellFailed);
            if (run->output.is_object()) {
                auto it = run->output.find("stopReason");
                if (it != run->output.end() && it->is_string()) code = it->get<std::string>();
            }
            outcome.error = tool_error(code, shell_message(code));
            return outcome;
        },
    });

    // Reading and stopping a session of the task are allowed; starting one
    // and writing to one ask, and not again once the user refused either.
    tools.add(ar::AgentTool{
        .name = "shell.session",
        .policy =
            [ops](const ToolContext& c) {
                AppState& state = c.app.state();
                auto cwd = ops->validate_shell_session_call(state, c.owner, c.call.taskId, c.call.input);
                if (!cwd) return ar::Verdict::refuse(std::move(cwd.error()));
                auto operation = ops->session_operation(c.call.input);
                if (!operation) return ar::Verdict::refuse(std::move(operation.error()));
                auto folder = ops->authorize_path(state, *cwd);
                if (!folder) return ar::Verdict::refuse(std::move(folder.error()));
                if (*operation == SessionOperation::read || *operation == SessionOperation::stop)
                    return ar::Verdict::allow();
                if (auto refusal = ar::remembered_refusal(c, kSessionOperationRefused))
                    return ar::Verdict::refuse(std::move(*refusal));
                return ar::Verdict::ask();
            },
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            const ar::ToolCall& call = c.call;
            auto cwd = ops->validate_shell_session_call(c.app.state(), c.owner, call.taskId, call.input);
            if (!cwd) return std::unexpected(cwd.error());
            auto operation = ops->session_operation(call.input);
            if (!operation) return std::unexpected(operation.error());
            auto output =
                ops->run_shell_session_operation(c.app, c.owner, call.taskId, call.callId, call.input, *cwd, *ops);
            if (!output) return std::unexpected(output.error());
            ToolOutcome outcome;
            if (*operation == SessionOperation::stop && member_is_text(*output, "stopReason", "CANCELLED")) {
                (*output)["stopped"] = true;
                outcome.output = std::move(*output);
                return outcome;
            }
            if (member_is_text(*output, "status", "failed"))
                outcome.error = tool_error(kCodeSessionFailed, kSessionFailed);
            outcome.output = std::move(*output);
            return outcome;
        },
        // The user's refusal stops what the task's sessions are doing.
        .on_refused = ops->stop_task_sessions,
    });

    tools.add(ar::TaskWork{.running = ops->task_has_running_session, .stop = ops->stop_task_sessions});
}

}  // namespace varn::shell_sessions
