#pragma once
// The shell tools of the agent runtime: shell.run and shell.session, one row
// each, and the sessions as work a task keeps going between its calls; over
// the operations they run (this module's in the program; tests bring
// others).
#include "agent_runtime/tool_table.hpp"
#include "controlled_process/runner.hpp"
#include "core/app.hpp"
#include "json/json.hpp"
#include "shell_sessions/input.hpp"
#include "shell_sessions/session.hpp"

#include <functional>
#include <string>

namespace varn::shell_sessions {

struct ShellToolOps {
    // The folder guard: the canonical path inside a granted folder, else the
    // refusal text. The working folders are judged by it, and a session's
    // worker consults it while it runs.
    std::function<Result<std::string>(AppState&, const std::string& path)> authorize_path;
    // shell.run: the command's outcome, or the start failure's text. `cwd`
    // is the folder the policy checked (authorize_path's answer).
    std::function<Result<controlled_process::ProcessOutcome>(App&, const ShellInput&, const std::string& cwd,
                                                             const std::string& taskId)>
        run_shell_command;
    // Checks the call against the registry. Gives the session's working
    // folder: Start's cwd, or the folder the session was started in.
    std::function<Result<std::string>(AppState&, const std::string& owner, const std::string& taskId,
                                      const Input& input)>
        validate_shell_session_call;
    // The session's report ("sessionId" added for a start). `cwd` is the
    // folder the policy checked: what validate_shell_session_call gave, as
    // authorize_path answered it.
    std::function<Result<SessionReport>(App&, const std::string& owner, const std::string& taskId,
                                        const std::string& callId, const Input& input, const std::string& cwd,
                                        const ShellToolOps& ops)>
        run_shell_session_operation;
    std::function<bool(AppState&, const std::string& owner, const std::string& taskId)> task_has_running_session;
    // Sets the stop flags of the task's sessions; never waits.
    std::function<void(AppState&, const std::string& owner, const std::string& taskId)> stop_task_sessions;
};

// The process runner and this module's session registry, behind `authorize_path`.
ShellToolOps registry_shell_ops(std::function<Result<std::string>(AppState&, const std::string& path)> authorize_path);

void add_shell_tools(agent_runtime::ToolTable& tools, ShellToolOps ops);

}  // namespace varn::shell_sessions
