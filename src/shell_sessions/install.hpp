#pragma once
// Plugs shell.run, shell.session and the session hooks into the agent
// runtime's tool services.
#include "agent_runtime/services.hpp"

namespace varn::shell_sessions {

// `services` must outlive every tool call: the session workers consult its
// folder guard (`authorize_path`) while they run, whichever module fills it in.
void install_shell_tools(agent_runtime::ToolServices& services);

}  // namespace varn::shell_sessions
