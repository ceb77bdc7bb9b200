/*
 * Builds the GUI program's App handle around the web shell: windows and exit go to the shell,
 * blocking work and long worker holds go to a worker pool the handle owns, and the data directory
 * is resolved from the environment and created on each call.
 */
#include "app/gtk_app.hpp"

#include "platform/linux/webkit/web_shell.hpp"

#include <cstdlib>
#include <system_error>

namespace varn {

Result<std::filesystem::path> resolve_data_dir() {
    // XDG_DATA_HOME is used only when absolute; for example, with it unset and HOME=/home/u the
    // result is /home/u/.local/share/app.varn.desktop.
    const char* data = std::getenv("XDG_DATA_HOME");
    // The base directory specification ignores a relative XDG_DATA_HOME.
    if (data && *data == '/') return std::filesystem::path(data) / kDataDirName;
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::filesystem::path(home) / ".local" / "share" / kDataDirName;
    // Also reached when HOME is relative.
    return std::unexpected(std::string(kDataDirUnresolved));
}

// The pool's size and its limits on blocking workers and long jobs are fixed here.
GtkApp::GtkApp(platform::WebShell& shell, std::unique_ptr<AppState> state, std::unique_ptr<Dialogs> dialogs)
    : shell_(shell),
      state_(std::move(state)),
      dialogs_(std::move(dialogs)),
      pool_(std::make_unique<WorkerPool>(WorkerPool::default_size(), WorkerPool::kMostBlockingWorkers,
                                         WorkerPool::kMostLongJobs)) {}

GtkApp::~GtkApp() = default;

Result<std::filesystem::path> GtkApp::data_dir() {
    auto dir = resolve_data_dir();
    if (!dir) return dir;
    std::error_code ec;
    // The error_code form returns failure as a Result rather than throwing; a directory that
    // already exists is no error.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return dir;
}

Windows& GtkApp::windows() { return shell_.windows(); }

Done GtkApp::spawn_blocking(std::function<void()> f) { return pool_->submit(std::move(f)); }

std::optional<WorkerPool::LongHold> GtkApp::hold_worker_for_long() { return pool_->hold_for_long(); }

void GtkApp::exit(int code) { shell_.exit(code); }

}  // namespace varn
