#pragma once
// The application handle of the GUI program: the managed state, the data
// directory, the windows and dialogs of the web-view framework, the worker
// pool for task commands and blocking work.
#include "core/app.hpp"
#include "core/worker_pool.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace varn {

namespace platform {
class WebShell;
}

inline constexpr std::string_view kDataDirUnresolved =
    "unable to resolve the user's data directory (neither XDG_DATA_HOME nor HOME is set)";

inline constexpr std::string_view kDataDirName = "app.varn.desktop";

// `$XDG_DATA_HOME/app.varn.desktop`, else `$HOME/.local/share/app.varn.desktop`.
Result<std::filesystem::path> resolve_data_dir();

class GtkApp final : public App {
public:
    GtkApp(platform::WebShell& shell, std::unique_ptr<AppState> state, std::unique_ptr<Dialogs> dialogs);
    ~GtkApp() override;

    AppState& state() override { return *state_; }
    Result<std::filesystem::path> data_dir() override;
    Windows& windows() override;
    Dialogs& dialogs() override { return *dialogs_; }
    Done spawn_blocking(std::function<void()> f) override;
    std::optional<WorkerPool::LongHold> hold_worker_for_long() override;
    void exit(int code) override;

    platform::WebShell& shell() { return shell_; }

private:
    platform::WebShell& shell_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace varn
