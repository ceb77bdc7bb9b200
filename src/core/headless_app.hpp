#pragma once
// The application handle without a window system, for the command driver
// and the tests: a given data directory, no windows, dialogs that answer as
// if the user cancelled, and task work on a worker pool. A test may put its
// own windows and dialogs in, and have the work run inline.
#include "core/app.hpp"
#include "core/worker_pool.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

inline constexpr std::string_view kHeadlessNoWindowText = "window `{}` does not exist: this run has no windows";
inline constexpr std::string_view kHeadlessNoWindowsText = "no window to send `{}` to: this run has no windows";

class HeadlessWindows final : public Windows {
public:
    bool exists(const std::string& label) override;
    Done show(const std::string& label) override;
    Done hide(const std::string& label) override;
    Done set_focus(const std::string& label) override;
    Done center(const std::string& label) override;
    Done unminimize(const std::string& label) override;
    Done set_always_on_top(const std::string& label, bool on) override;
    Done set_fullscreen(const std::string& label, bool on) override;
    Result<bool> is_focused(const std::string& label) override;
    Result<bool> is_visible(const std::string& label) override;
    Done emit_to(const std::string& label, const std::string& event, const json::Value& payload) override;
    Done emit_all(const std::string& event, const json::Value& payload) override;
};

// Every dialog answers at once, on the calling thread, as cancelled.
class CancellingDialogs final : public Dialogs {
public:
    void choose_folder(const std::string& title, const std::string& start,
                       std::function<void(std::optional<std::string>)> done) override;
    void choose_program(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
    void ask_yes_no_cancel(const std::string& title, const std::string& message,
                           std::function<void(Choice)> done) override;
};

class HeadlessApp final : public App {
public:
    struct Options {
        std::size_t workers = WorkerPool::default_size();
        // The pool grows to this many while more work waits than workers
        // are free, as the program's own does.
        std::size_t most_workers = WorkerPool::kMostBlockingWorkers;
        // Of those, how many may hold their worker for long at once.
        std::size_t most_long_workers = WorkerPool::kMostLongJobs;
        // Blocking work runs at once on the calling thread, and no workers
        // are started.
        bool blocking_inline = false;
        // In place of the windowless parts above; not owned, so each must
        // outlive the app.
        Windows* windows = nullptr;
        Dialogs* dialogs = nullptr;
    };

    // A fixed set of `workers`, which long work may take all of.
    explicit HeadlessApp(std::filesystem::path data_dir, std::size_t workers = WorkerPool::default_size());
    HeadlessApp(std::filesystem::path data_dir, Options options);
    // Finishes the queued task work before the state goes away.
    ~HeadlessApp() override;

    AppState& state() override { return *state_; }
    Result<std::filesystem::path> data_dir() override;
    Windows& windows() override { return *windows_; }
    Dialogs& dialogs() override { return *dialogs_; }
    Done spawn_blocking(std::function<void()> f) override;
    std::optional<WorkerPool::LongHold> hold_worker_for_long() override;
    // Recorded only; the driver decides when to end.
    void exit(int code) override;

    std::optional<int> exit_code() const;

private:
    std::filesystem::path data_dir_;
    std::unique_ptr<AppState> state_;
    HeadlessWindows headless_windows_;
    CancellingDialogs cancelling_dialogs_;
    Windows* windows_;
    Dialogs* dialogs_;
    std::atomic<int> exit_code_{-1};
    std::atomic<bool> exit_requested_{false};
    // Last: destroyed (drained and joined) first. None when blocking work
    // runs inline.
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace varn
