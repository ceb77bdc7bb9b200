#pragma once
// The windows and web views of the program on GTK3 + WebKitGTK 4.1.
//
// One WebShell per process, made and used on the main thread, except where a
// member says it may be called from any thread. It owns the GTK main loop,
// serves the built-in pages on our own scheme, gives every page of our
// windows the page interface (top frame only), checks each message's caller
// key and hands admitted messages on with the window label and the page's
// context; what the call then may do is decided by whoever receives it.
//
// Diagnostics: with VARN_DEBUG_WEB set, every load event and navigation
// decision is written to standard error ("window main: load event 3 URL");
// the start-up benchmark waits for that line.
#include "config/configuration.hpp"
#include "core/app.hpp"
#include "core/call.hpp"
#include "framework/event_bus.hpp"
#include "framework/window_url.hpp"
#include "json/json.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

struct ShellOptions {
    // The bytes of a built-in page for a path ("/capture.html"); the
    // provider decides what an unknown path gets.
    std::function<std::optional<std::string>(std::string_view path)> builtin_page;
    // A certificate (PEM file) trusted for one host only: test and demo
    // builds against a local service.
    std::string extra_cert_file;
    std::string extra_cert_host;
    // The origin ("https://host[:port]") whose top documents may offer
    // downloads; every other page's download is refused.
    std::string trusted_origin;
    // A close request of a window; true keeps the window open.
    std::function<bool(const std::string& label)> on_close_request;
    // The connection to the display is lost: the toolkit ends the process
    // right after this (with _exit, so nothing else of the program runs).
    // On the main thread.
    std::function<void()> on_display_lost;
};

struct WindowCreate {
    // The window's record in the application description, taken as it is.
    config::WindowRecord spec;
    // Scripts for the top frame, run at document start after the page
    // interface.
    std::vector<std::string> init_scripts;
    // The origin ("https://host[:port]") whose top documents get the page
    // interface: no document of another scheme, host or port in the window
    // finds one. Empty: every top document of the window (a window of
    // built-in pages, whose navigation filter lets nothing else in).
    std::string interface_origin;
    // Asked for every navigation of the window's web view (frames included);
    // false refuses it before any request leaves. Empty: everything goes.
    std::function<bool(std::string_view url)> navigation_filter;
    // A window the user does not see at start: its page loads once the page
    // being loaded for a shown window has finished (at once when none is),
    // or as soon as this window is shown, so it never competes with the page
    // the user waits for.
    bool load_in_background = false;
    // The colour ("#rrggbb") the window and its web view show until the
    // page paints, so a dark page does not open on a grey, then a white,
    // window. Empty: the toolkit's own.
    std::string background;
    // False paints the page straight into one backing store instead of
    // through compositing layers: for a screen-sized page that shows one
    // still picture, the layers' tiles cost many screen-sized buffers once
    // it is shown, and they stay after the window hides. Where OpenGL is
    // drawn in software no page is composited (software_gl.hpp).
    bool composited = true;
    // The program, not the page, makes sure the window never holds the
    // screen: Esc that the page has not acted on within kEscapeGrace, or its
    // web process ending while the window is shown, counts as a close
    // request. For a full-screen window above every other.
    bool program_closes = false;
};

// What the watched page is told while a window of the program covers it
// (WebShell::watch_in_view).
inline constexpr std::string_view kViewCovered = "covered";

// How long a shown window's page has to act on Esc before the program
// closes the window itself (WindowCreate::program_closes).
inline constexpr int kEscapeGraceMs = 300;

class WebShell {
public:
    // Opens the display; the error text is the toolkit's.
    static std::expected<std::unique_ptr<WebShell>, std::string> start(ShellOptions options);
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // Makes a window (hidden or shown as its record says) and starts its load.
    // Every window's page runs in one web process, as a single-window browser
    // would: the pages are the service's own and our built-in ones, and
    // every call is still checked per window and per document.
    Done create_window(const WindowCreate& request);

    // Window operations by label, callable from any thread.
    Windows& windows();
    framework::EventBus& events();

    // Sends an event to the listening windows (one label, or all); any thread.
    void emit(const std::string& event, const json::Value& payload, const std::optional<std::string>& target,
              const std::string& sender);

    // The name under which the desktop shows the program: the title of
    // dialogs that have none of their own (the folder chooser) and the class
    // of its windows in the window list. Before the first window, once.
    void set_application_name(const std::string& name);

    // Where the pages' calls go: every message whose caller key checks out,
    // as a call that carries the window's label and the page's context
    // ("local" for our scheme, else the URL of the calling document). Its
    // responder answers the page from any thread. Set after start, because
    // the program's router needs the shell; until then every call is
    // refused. On the main thread, before the first window.
    void set_call_handler(std::function<void(CommandCall)> handler);

    // Keeps the page of window `label` told whether the window is before the
    // user's eyes: shown, not minimised, with the keyboard focus, and not
    // overlapped by another shown window of the program (they are kept
    // above it). The page gets `event` on every change and, each time a
    // document of it starts listening, once with the current value: true
    // when it is, kViewCovered when the window is shown with a window of the
    // program over it, false otherwise. Only the program may send `event`
    // (reserve it in the event bus): its receiver trusts it as the screen's
    // state. The page listens while it needs to know; meanwhile the
    // program's notices wait rather than open over it. On the main thread;
    // once.
    void watch_in_view(std::string label, std::string event);

    // Runs the main loop until exit() and answers the exit code. Once it
    // returns, nothing may touch GTK or WebKit: posts are dropped.
    int run();
    // Ends the main loop with the code; any thread.
    void exit(int code);
    bool exit_requested() const;

    // Runs f on the main thread later, never at once; any thread. Dropped
    // once the main loop has ended.
    void post(std::function<void()> f);
    bool on_main_thread() const;

    struct Impl;

private:
    explicit WebShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Native dialogs on GTK; answers arrive on the main thread.
std::unique_ptr<Dialogs> make_gtk_dialogs();

}  // namespace varn::platform
