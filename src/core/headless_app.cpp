/*
 * Implements the windowless application handle. Every window operation fails with a text that
 * names the label, and every dialog calls its callback at once with a cancel. Blocking work goes
 * to the worker pool or, when there is no pool, runs on the caller's thread. The constructor uses
 * the windows and dialogs from the options when they are given, and otherwise its own members.
 * exit only records the code, and the driver reads it through exit_code.
 */
#include "core/headless_app.hpp"

#include "core/command_args.hpp"
#include "util/text.hpp"

#include <system_error>
#include <utility>

namespace varn {

namespace {

std::unexpected<std::string> no_window(const std::string& label) {
    return std::unexpected(util::fill_text(kHeadlessNoWindowText, {label}));
}

}  // namespace

// No label ever exists, so every window operation below fails.
bool HeadlessWindows::exists(const std::string&) { return false; }
Done HeadlessWindows::show(const std::string& label) { return no_window(label); }
Done HeadlessWindows::hide(const std::string& label) { return no_window(label); }
Done HeadlessWindows::set_focus(const std::string& label) { return no_window(label); }
Done HeadlessWindows::center(const std::string& label) { return no_window(label); }
Done HeadlessWindows::unminimize(const std::string& label) { return no_window(label); }
Done HeadlessWindows::set_always_on_top(const std::string& label, bool) { return no_window(label); }
Done HeadlessWindows::set_fullscreen(const std::string& label, bool) { return no_window(label); }
Result<bool> HeadlessWindows::is_focused(const std::string& label) { return no_window(label); }
Result<bool> HeadlessWindows::is_visible(const std::string& label) { return no_window(label); }
Done HeadlessWindows::emit_to(const std::string& label, const std::string&, const json::Value&) {
    return no_window(label);
}
// With no label to name, the failure text names the event instead.
Done HeadlessWindows::emit_all(const std::string& event, const json::Value&) {
    return std::unexpected(util::fill_text(kHeadlessNoWindowsText, {event}));
}

void CancellingDialogs::choose_folder(const std::string&, const std::string&,
                                      std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
}
void CancellingDialogs::choose_program(const std::string&, std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
}
void CancellingDialogs::ask_yes_no_cancel(const std::string&, const std::string&, std::function<void(Choice)> done) {
    done(Choice::cancel);
}

// Sets the starting size, the growth limit and the long-work limit to the same count, and that is
// what keeps the set fixed.
HeadlessApp::HeadlessApp(std::filesystem::path data_dir, std::size_t workers)
    : HeadlessApp(std::move(data_dir),
                  Options{.workers = workers, .most_workers = workers, .most_long_workers = workers}) {}

// A null pointer in the options selects the member fallback. With blocking_inline the pool stays
// null, and spawn_blocking and hold_worker_for_long both check for that.
HeadlessApp::HeadlessApp(std::filesystem::path data_dir, Options options)
    : data_dir_(std::move(data_dir)),
      state_(std::make_unique<AppState>()),
      windows_(options.windows ? options.windows : &headless_windows_),
      dialogs_(options.dialogs ? options.dialogs : &cancelling_dialogs_),
      pool_(options.blocking_inline
                ? nullptr
                : std::make_unique<WorkerPool>(options.workers, options.most_workers, options.most_long_workers)) {}

// The reset runs in the destructor body, before any member is destroyed, state_ included.
HeadlessApp::~HeadlessApp() { pool_.reset(); }

Result<std::filesystem::path> HeadlessApp::data_dir() {
    std::error_code ec;
    // Runs on every call. An existing directory is not an error, so repeated calls succeed.
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) return std::unexpected(util::os_error_text(ec.value()));
    return data_dir_;
}

Done HeadlessApp::spawn_blocking(std::function<void()> f) {
    if (pool_) return pool_->submit(std::move(f));
    // Inline mode: the work finishes before this returns, and any exception it throws reaches the
    // caller.
    f();
    return {};
}

std::optional<WorkerPool::LongHold> HeadlessApp::hold_worker_for_long() {
    if (pool_) return pool_->hold_for_long();
    // Inline mode always grants the hold, as a default-constructed LongHold, because no worker is
    // taken.
    return WorkerPool::LongHold();
}

void HeadlessApp::exit(int code) {
    // The code is stored before the flag. Both atomics are sequentially consistent, so a reader
    // that sees the flag also sees this code.
    exit_code_.store(code);
    exit_requested_.store(true);
}

std::optional<int> HeadlessApp::exit_code() const {
    // Stays nullopt until exit is called, even though exit_code_ starts at -1.
    if (!exit_requested_.load()) return std::nullopt;
    return exit_code_.load();
}

}  // namespace varn
