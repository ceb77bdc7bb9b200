#pragma once
// What the files of the web view layer share: the shell's state and its
// window table. Internal to this folder; everything here is the main
// thread's unless a member says otherwise.
//   web_shell.cpp    the web views: creation, built-in pages, the page
//                    interface and its messages, loads and navigations; the
//                    state kept for the whole process (web_layer)
//   windows.cpp      the window table: operations by label, events to pages,
//                    whether a window is in view, the windows' kept places
//   dialogs.cpp      the native choosers, the yes/no/cancel question, and
//                    the pages' script dialogs, prints and file choosers
//   front.cpp        questions in front of the windows (front.hpp)
//   web_guards.cpp   what the program does instead of WebKit's defaults
//                    (web_guards.hpp)
//   main_queue.cpp   work handed to the main thread (main_queue.hpp)
//   reply_apart.cpp  long replies sent to a page apart (reply_apart.hpp)
//   software_gl.cpp  whether OpenGL is drawn in software (software_gl.hpp)
#include "framework/caller_keys.hpp"
#include "framework/page_interface.hpp"
#include "platform/linux/webkit/front.hpp"
#include "platform/linux/webkit/main_queue.hpp"
#include "platform/linux/webkit/web_guards.hpp"
#include "platform/linux/webkit/web_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's display, as its error handlers take it.
struct _XDisplay;

namespace varn::platform {

// What the top document said it is about to ask.
struct DialogWord {
    std::string kind;  // "alert", "confirm", "prompt" or "print"
    std::string message;
    std::chrono::steady_clock::time_point said;
};

struct WindowEntry {
    WebShell::Impl* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<std::string> init_scripts;
    // WindowCreate::interface_origin.
    std::string interface_origin;
    std::function<bool(std::string_view)> navigation_filter;
    framework::CallerKeys keys{std::string(framework::kLocalScheme)};
    // The URL of a background load not started yet.
    std::string deferred_url;
    // The description's flag; a fixed-size window is made resizable while full screen,
    // because window managers keep a fixed-size window at its size.
    bool resizable = true;
    // The address of the last top document that loaded without failing (as
    // it is now, after the page's own history steps): what the window shows
    // again when WebKit puts an error document in its place.
    std::string last_good_url;
    // Whether the document shown is that one.
    bool shown_good = false;
    // The address the top document shown was loaded from (its origin is the
    // page's, whatever its own history steps did since).
    std::string shown_url;
    // The top-level load under way has committed its document, and has failed.
    bool load_committed = false;
    bool load_failed = false;
    // The load under way brings back the last good page; should it fail the
    // same way, the window is left as it is rather than tried again.
    bool restoring = false;
    // WindowCreate::program_closes.
    bool program_closes = false;
    // How many times the window has been mapped: an Esc of one showing never
    // closes a later one.
    unsigned shown_count = 0;
    // The top document's word for each script dialog or print it is about to
    // ask (page_interface.hpp), oldest first: a dialog is shown only when the
    // word at the front is its own.
    std::deque<DialogWord> dialog_words;
    // The shown document's dialogs: when its last one was answered, whether
    // the user stopped them (each is then answered at once, until the next
    // document) and how many were answered unasked.
    std::optional<std::chrono::steady_clock::time_point> last_dialog_answered;
    bool dialogs_stopped = false;
    unsigned long unasked_dialogs = 0;
    // A print that came before the top document's word for it, waiting a
    // moment for that word (referenced), and the timer that drops it.
    WebKitPrintOperation* print_waiting = nullptr;
    guint print_wait_timer = 0;
    // The address of the top-level load the program itself started last (its
    // page, the last good page again): the one load without a referrer that
    // may leave the service's origin.
    std::string program_load_url;
};

enum class ViewState { away, covered, in_view };

// The window whose page is told whether it is before the user's eyes
// (WebShell::watch_in_view), and what it was told last.
struct InViewWatch {
    std::string label;
    std::string event;
    // The listener told last (a newer one is told anew) and what it was told.
    std::uint64_t told_listener = 0;
    ViewState told = ViewState::away;
    // The page listens while it asks the user something: that is a question
    // of the window's, in front like the others, open while it listens.
    std::unique_ptr<Question> question;
    bool opening = false;
};

// The questions open (front.hpp), and the windows that stand aside for them
// (referenced).
struct OpenQuestions {
    // Oldest first; one that came while others were open waits behind them.
    std::vector<Question*> open;
    std::vector<GtkWidget*> aside;
    // The X windows the questions were shown in, the last few: the window
    // manager's word on the active window may still name one that has just
    // gone with its answer, and the keyboard is the program's all the same.
    std::vector<unsigned long> shown_in;
    // When the program last hid a window of its own that had the keyboard
    // (note_keyboard_leaves).
    std::optional<std::chrono::steady_clock::time_point> keyboard_left;
    // The X window the user last put away (forget_keyboard_left): while it
    // stays hidden, the window manager's word naming it, a moment after it
    // went, is no keyboard of the program's.
    std::optional<unsigned long> put_away;
    // The program ends: questions that end now bring nothing back.
    bool ending = false;
};

// What the web view layer keeps for the whole process rather than for one
// shell or window: what GTK, WebKit's context and Xlib call back into
// without a shell of their own to hand. Main thread only.
struct WebLayerState {
    OpenQuestions questions;
    // The origin whose top documents may offer downloads (guard_web_context).
    std::string trusted_origin;
    // At most one save dialog is open at a time, across all windows.
    bool save_dialog_open = false;
    // The download notice (web_guards.cpp): its dialog while it exists,
    // whether the watched page holds it back, and its lines, each with how
    // often it was said.
    struct DownloadNotice {
        GtkWidget* dialog = nullptr;
        bool held = false;
        std::vector<std::pair<std::string, int>> lines;
    } download_notice;
    // Run just before GDK ends the process over a broken X connection, and
    // the toolkit's own handler that does that.
    std::function<void()> display_lost;
    int (*toolkit_io_error)(::_XDisplay*) = nullptr;
};
WebLayerState& web_layer();

struct WebShell::Impl {
    ShellOptions options;
    std::function<void(CommandCall)> on_call;
    std::thread::id main_thread = std::this_thread::get_id();
    WebKitWebContext* context = nullptr;
    // Owned here; a window is never destroyed before the process ends
    // (closing "main" ends the process, the others hide or stay).
    std::map<std::string, std::unique_ptr<WindowEntry>> windows;
    framework::EventBus bus;
    std::unique_ptr<Windows> window_ops;
    std::atomic<int> exit_code{0};
    std::atomic<bool> exit_requested{false};
    bool loop_running = false;
    std::vector<guint> signal_sources;
    // The first web view: every later one shares its web process.
    WebKitWebView* process_anchor = nullptr;
    // No page is composited where OpenGL is drawn in software (see
    // software_gl.hpp).
    bool software_gl = false;
    // The shown window whose page background loads wait for.
    WindowEntry* foreground_load = nullptr;
    // From the start until the first page commits: WebKit starts its helper
    // processes in that time, and they keep the private mask for the run.
    std::optional<PrivateFileMask> startup_mask;
    std::optional<InViewWatch> in_view_watch;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    void post(std::function<void()> f) { post_to_main(std::move(f)); }

    // Runs f on the main thread and waits for its result; `dropped` when
    // the main loop has ended without running it. Before the loop runs, a
    // worker waits for it (the windows are still being made there).
    template <typename F, typename R = std::invoke_result_t<F&>>
    R sync(F f, R dropped) {
        if (on_main()) return f();
        return main_queue().call(std::move(f), std::move(dropped));
    }

    WindowEntry* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() || !it->second->window ? nullptr : it->second.get();
    }

    void install_scripts(WindowEntry& w) {
        webkit_user_content_manager_remove_all_scripts(w.content);
        auto add = [&](const std::string& source) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w.content, script);
            webkit_user_script_unref(script);
        };
        add(framework::page_interface_script(w.keys.pending_key(), w.interface_origin));
        for (const auto& s : w.init_scripts) add(s);
    }

    // Starts the window's load of `url`. With VARN_DEBUG_WEB set it says so
    // on standard error, beside the load events, so a benchmark can tell the
    // program's own start from the page's load.
    static void load(WindowEntry& w, const std::string& url) {
        if (std::getenv("VARN_DEBUG_WEB")) std::fprintf(stderr, "window %s: load requested\n", w.label.c_str());
        w.program_load_url = url;
        webkit_web_view_load_uri(w.view, url.c_str());
    }

    void start_deferred_load(WindowEntry& w) {
        if (w.deferred_url.empty() || !w.view) return;
        std::string url = std::exchange(w.deferred_url, std::string());
        load(w, url);
    }

    void foreground_load_ended(WindowEntry& w) {
        if (foreground_load != &w) return;
        foreground_load = nullptr;
        for (auto& [label, entry] : windows) start_deferred_load(*entry);
    }

    // Routes an event through the bus and runs it in the listening windows'
    // pages (one label, or all); any thread.
    void emit(const std::string& event, const json::Value& payload, const std::optional<std::string>& target,
              const std::string& sender = std::string(framework::kNativeSender));
    void deliver_event(const std::string& label, const std::string& event, const json::Value& payload);
    // Hands an event to the page of `label` alone, routed as emit routes it;
    // `taken` runs on the main thread once the page's listeners have taken
    // it (true), or at once with false when it reaches no page. On the main
    // thread.
    void hand_over_event(const std::string& label, const std::string& event, const json::Value& payload,
                         std::function<void(bool)> taken);
    // Whether the window is shown, has the focus and is overlapped by none
    // of the program's other shown windows (in view), or is shown with one
    // of them over it (covered).
    ViewState view_state(WindowEntry& w);
    // Tells the watched page what changed (WebShell::watch_in_view).
    void check_in_view();
    // The page of a window that the program closes did not answer: the
    // window goes as a close request, or hides when nothing keeps it.
    void close_for_page(WindowEntry& w, const char* what);
};

// Hides a window and keeps its place and size for the next showing.
void hide_in_place(GtkWidget* window);
// Shows a window; a hidden one comes back where it was when it was hidden. A
// window shown so while it stood aside for a question no longer does: the
// question's end leaves it as it is.
void show_in_place(GtkWidget* window);
// Moves a window (its frame's top left corner) to x, y; a hidden one goes
// there when it is next shown.
void place_at(GtkWidget* window, int x, int y);

// The script dialogs (alert, confirm, prompt, leave page) and prints of the
// window's top document, and its file choosers, open in front of its window,
// as the program's own dialogs do; those of any other document are answered
// at once without showing anything (dialogs.cpp).
void ask_page_dialogs_in_front(WindowEntry& w);
// Answers every question of the program's that is open as cancelled.
void cancel_open_questions();

// The window operations of the shell's window table.
std::unique_ptr<Windows> make_shell_windows(WebShell::Impl& shell);

}  // namespace varn::platform
