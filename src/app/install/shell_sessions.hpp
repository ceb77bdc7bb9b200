#pragma once
// Plugs shell.run, shell.session and the session hooks into the agent
// runtime's tool services.
#include "agent_runtime/services.hpp"
#include "app/wiring.hpp"

namespace varn::shell_sessions {

// `services` must outlive every tool call: the session workers consult its
// folder guard (`authorize_path`) while they run, whichever module fills it in.
void install_shell_tools(agent_runtime::ToolServices& services);

// Start-up: prepares the process containment (removing job groups that a
// crashed desktop left) and makes the registry (shell_sessions::sessions). Exit: ends every
// command's process tree at once, then stops every session and gives their
// workers a moment (one pass, now that their trees have ended) to record it.
void install_shell_sessions(StartupSteps& steps);

}  // namespace varn::shell_sessions
