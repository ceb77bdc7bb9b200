#pragma once
// Where the program's features are put together: the start-up steps, the
// agent tools' table, and the state that the page commands share. The page
// commands themselves are one table (wirings/page_commands.cpp).
#include "commands/operation_table.hpp"
#include "core/app.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varn {

namespace agent_runtime {
class ToolTable;
}
namespace desktop {
class CaptureOverlay;
class OpenLimiter;
}  // namespace desktop
namespace wms {
struct WmsEnvironment;
}

// What start-up and exit ask of the features. Each feature adds its own
// steps from its wiring file (src/app/wirings/<feature>.cpp); each list runs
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
    // The agent tools, a row each, added by each feature before the
    // runtime takes them.
    std::shared_ptr<agent_runtime::ToolTable> tools;
    // The credential store and the link that the WMS command and tool share.
    std::shared_ptr<wms::WmsEnvironment> wms;
    // One overlay for the process: its remembered focus is process-wide.
    std::shared_ptr<desktop::CaptureOverlay> capture;
    // One budget for outside addresses: every window's pages and the login
    // flow's one start share it.
    std::shared_ptr<desktop::OpenLimiter> open_limiter;
    StartupSteps steps;
};

// How a feature joins the program: its wiring file
// (src/app/wirings/<feature>.cpp, or <feature>_linux.cpp / _windows.cpp for
// one build only) defines `varn::wirings::<feature>`, and the build lists
// every such file (feature_wirings). wire_features runs them by `order`,
// lowest first (then by name), so the start-up steps keep their order; the
// agent tools' rows keep the same order, and so does the device's list of
// capabilities.
struct FeatureWiring {
    int order;
    // Adds the feature's steps, tools and shared objects.
    void (*wire)(Wiring& wiring);
};

// The order keys, in the order the start-up steps must run: the session
// registry is made first, then the observation store, then the task ledger
// is recovered, and the folder grants are loaded last. A feature whose steps
// need no place among these takes kAnyOrder.
inline constexpr int kSessionRegistryOrder = 10;
inline constexpr int kObservationStoreOrder = 20;
inline constexpr int kTaskLedgerOrder = 30;
inline constexpr int kFolderGrantsOrder = 40;
inline constexpr int kAnyOrder = 100;

// Every wiring file of this build, in file-name order (generated).
std::span<const FeatureWiring* const> feature_wirings();

// Puts every feature together: the shared tool table and outside-address
// budget, then each feature's wiring in order.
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
