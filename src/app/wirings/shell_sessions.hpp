#pragma once
// Wiring of the shell sessions: the process containment and the registry at
// start-up, the sessions' end at exit, and the shell tools' rows.
#include "app/wiring.hpp"

namespace varn::shell_sessions {

// Start-up: prepares the process containment (removing job groups that a
// crashed desktop left) and makes the registry (shell_sessions::sessions). Exit: ends every
// command's process tree at once, then stops every session and gives their
// workers a moment (one pass, now that their trees have ended) to record it.
void wire_shell_sessions(StartupSteps& steps);

}  // namespace varn::shell_sessions
