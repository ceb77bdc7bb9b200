#pragma once
// The application handle that commands receive as `app`: the data directory,
// the managed state, the windows and the native dialogs. The GUI program
// implements it over GTK/WebKitGTK; the headless driver and the unit tests
// implement it without windows (every window operation then fails with the
// text a missing window gives).
#include "core/app_state.hpp"
#include "core/worker_pool.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varn {

// What a command answers when no module provides its operation: never a
// made-up success.
inline constexpr const char* kNotAvailable = "not available yet";

// A reply that the operation has already written as compact JSON text:
// records in their field order (ToolResult, CloudResponse, CaptureLayout,
// directory entries).
struct JsonText {
    std::string text;
};

// The calling window's label, as the framework knows it from the web view.
using WindowLabel = std::string;

using FolderList = std::vector<std::string>;

// Window operations by label. Each may be called from any thread; the GUI
// implementation runs it on the main thread and waits for it.
class Windows {
public:
    virtual ~Windows() = default;
    virtual bool exists(const std::string& label) = 0;
    virtual Done show(const std::string& label) = 0;
    virtual Done hide(const std::string& label) = 0;
    // The user's own hiding of a window (the shortcut, the window's close
    // button): the keyboard then goes where the window manager gives it and
    // is no longer the program's, while after hide() it counts as the
    // program's for a moment (a page hides one window and shows another in
    // the same step). Windows without that rule hide.
    virtual Done put_away(const std::string& label) { return hide(label); }
    virtual Done set_focus(const std::string& label) = 0;
    // Shows the window in front as the program's questions come: with the
    // keyboard only when a window of the program has it now, otherwise above
    // the others without it (every key stays where the user types); a hidden
    // one, while a question of the program is open, waits and comes with
    // the last one's end. What a page asks for (the user's own shortcut and
    // the wake show and focus). Windows without that rule (the headless
    // ones, test doubles) show and focus.
    virtual Done bring_forward(const std::string& label) {
        if (auto shown = show(label); !shown) return shown;
        return set_focus(label);
    }
    virtual Done center(const std::string& label) = 0;
    virtual Done unminimize(const std::string& label) = 0;
    virtual Done set_always_on_top(const std::string& label, bool on) = 0;
    virtual Done set_fullscreen(const std::string& label, bool on) = 0;
    virtual Result<bool> is_focused(const std::string& label) = 0;
    virtual Result<bool> is_visible(const std::string& label) = 0;
    // Events to pages: to the window of one label, or to every window.
    virtual Done emit_to(const std::string& label, const std::string& event, const json::Value& payload) = 0;
    virtual Done emit_all(const std::string& event, const json::Value& payload) = 0;
    // Sends `event` to the page of `label` as emit_to does, and waits at most
    // `wait` for the page to have taken it: each of its listeners once it
    // ran, or once the promise it returned settled. True when taken in time.
    // Windows without pages (the headless ones, test doubles) answer true.
    virtual Result<bool> emit_and_wait(const std::string& label, const std::string& event, const json::Value& payload,
                                       std::chrono::milliseconds wait) {
        (void)wait;
        if (auto sent = emit_to(label, event, payload); !sent) return std::unexpected(sent.error());
        return true;
    }
    // Shows the window of `label` with the keyboard focus, as show and
    // set_focus do, with the screen as it is at the call standing in for it
    // until its page has drawn a frame at the window's size: nothing else of
    // the window reaches the screen. True once drawn; a page that has drawn
    // none within `wait` leaves the window hidden again (false).
    // Windows without pages (the headless ones, test doubles) show and
    // answer true.
    virtual Result<bool> show_drawn(const std::string& label, std::chrono::milliseconds wait) {
        (void)wait;
        if (auto shown = show(label); !shown) return std::unexpected(shown.error());
        if (auto focused = set_focus(label); !focused) return std::unexpected(focused.error());
        return true;
    }
    // Whether the page of `label` listens to `event`, waiting at most `wait`
    // for it to start: an event sent before its page listens reaches nobody.
    // With a wait, a page that listens must also answer within it (a second
    // or two at most): a busy or stopped page would take the event too late.
    // A page that waits to load in the background starts loading at once.
    // Windows without pages (the headless ones, test doubles) answer true.
    virtual Result<bool> page_listens(const std::string& label, const std::string& event,
                                      std::chrono::milliseconds wait) {
        (void)label, (void)event, (void)wait;
        return true;
    }
};

// Native dialogs. They never block the main loop: the answer arrives through
// the callback, on the main thread.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A folder picker titled `title`, open in `start` (the home folder when
    // that is empty or no folder); nothing when the user cancels.
    virtual void choose_folder(const std::string& title, const std::string& start,
                               std::function<void(std::optional<std::string>)> done) = 0;
    // A file picker for a program, titled `title`; nothing when the user cancels.
    virtual void choose_program(const std::string& title, std::function<void(std::optional<std::string>)> done) = 0;
    enum class Choice { yes, no, cancel };
    virtual void ask_yes_no_cancel(const std::string& title, const std::string& message,
                                   std::function<void(Choice)> done) = 0;
};

class App {
public:
    virtual ~App() = default;
    virtual AppState& state() = 0;
    // The application data directory (created when missing), or the
    // framework's error text.
    virtual Result<std::filesystem::path> data_dir() = 0;
    virtual Windows& windows() = 0;
    virtual Dialogs& dialogs() = 0;
    // Runs f on the worker pool (blocking work, task commands), or refuses
    // it with the text to answer (f then never runs): the pool has no
    // worker and the system lets it start none.
    [[nodiscard]] virtual Done spawn_blocking(std::function<void()> f) = 0;
    // Taken by work on the pool just before it holds its worker for long (a
    // command process, until its time-out) and held until that ends; nothing
    // while as much such work runs as the pool lets hold its workers, so
    // that every other call still finds one.
    virtual std::optional<WorkerPool::LongHold> hold_worker_for_long() = 0;
    // Asks the process to exit with the code once the current event is done.
    virtual void exit(int code) = 0;
};

}  // namespace varn
