#pragma once
// Where the program's features are put together: the start-up steps, the
// tools and guards the agent runtime dispatches to, and the state that the
// page commands share. The page commands themselves are one table
// (install/page_commands.cpp).
#include "commands/operation_table.hpp"
#include "core/app.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varn {

namespace agent_runtime {
struct ToolServices;
}
namespace desktop {
class CaptureOverlay;
class OpenLimiter;
}  // namespace desktop
namespace wms {
struct WmsEnvironment;
}

// What start-up asks of the features, in this order, before any window
// exists. A step that is not installed is skipped.
struct StartupSteps {
    // Creates the collections that AppState holds by pointer.
    std::function<void(AppState&)> init_shell_sessions;
    std::function<void(AppState&)> init_observations;
    // Task ledger recovery; never fails.
    std::function<void(App&)> load_native_task_store;
    // The user's folder grants, in canonical form; never fails.
    std::function<std::vector<std::string>(App&)> load_granted_folders;
    // At exit, first: ends the whole process tree of every command still
    // running (shell.run, sessions, automation runs), without waiting.
    std::function<void()> end_all_jobs;
    // At exit, then: ends every running shell session.
    std::function<void(AppState&)> stop_all_sessions;
};

// What the features share once put together.
struct Wiring {
    // The tools and guards the agent runtime dispatches to, filled by each
    // feature before the runtime takes them.
    std::shared_ptr<agent_runtime::ToolServices> services;
    // The credential store and the link that the WMS command and tool share.
    std::shared_ptr<wms::WmsEnvironment> wms;
    // One overlay for the process: its remembered focus is process-wide.
    std::shared_ptr<desktop::CaptureOverlay> capture;
    // One budget for outside addresses: every window's pages and the login
    // flow's one start share it.
    std::shared_ptr<desktop::OpenLimiter> open_limiter;
    StartupSteps steps;
};

// Puts every feature together.
Wiring wire_features();

// The page commands, one row each, over the wiring. Without a feature's
// shared state (a default Wiring) the rows that need it must not run: take
// `unavailable()` of the table, or replace those operations.
OperationTable page_commands(const Wiring& wiring);

// The windowless part of start-up, in order: the collections AppState holds
// by pointer, the task ledger recovery, the folder grants. Steps that are not
// installed are skipped.
void run_startup_steps(const StartupSteps& steps, App& app);

// At exit: ends what must not outlive the process (every command's process
// tree, then the running shell sessions, whose workers find theirs ended).
void run_exit_steps(const StartupSteps& steps, App& app);

}  // namespace varn
