#pragma once
// Where the program's modules are put together: each module installs its
// operations and start-up steps here, and the start-up steps that need no
// window run in their fixed order.
#include "commands/operations.hpp"
#include "core/app.hpp"

namespace varn {

// Calls every module's install function. Operations that no module installs
// keep answering kNotAvailable.
void install_all(Operations& ops, StartupSteps& steps);

// These two are part of the command layer (no module needed to run them).
// The windowless part of start-up, in order: the collections AppState holds
// by pointer, the task ledger recovery, the folder grants. Steps that are not
// installed are skipped.
void run_startup_steps(const StartupSteps& steps, App& app);

// At exit: ends what must not outlive the process (running shell sessions).
void run_exit_steps(const StartupSteps& steps, App& app);

}  // namespace varn
