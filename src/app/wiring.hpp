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

// What start-up and exit ask of the features. Each feature adds its own
// steps from its wiring file (src/app/install/<feature>.cpp); each list runs
// in the order the steps were added.
struct StartupSteps {
    // Before any window exists; a step never fails.
    std::vector<std::function<void(App&)>> at_start;
    // On every way out, first, also when the display is lost: ends what must
    // not outlive the process (the process tree of every command still
    // running), without waiting.
    std::vector<std::function<void()>> end_now;
    // At exit, then (every running shell session ends).
    std::vector<std::function<void(App&)>> at_exit;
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

// The windowless part of start-up: every `at_start` step, in order.
void run_startup_steps(const StartupSteps& steps, App& app);

// At exit: every `end_now` step, then every `at_exit` step, in order.
void run_exit_steps(const StartupSteps& steps, App& app);

}  // namespace varn
