// The shell's decisions without a display: the navigation filter, close
// requests, the shortcut handler, the window commands.
#include "app/close_requests.hpp"
#include "app/navigation_filter.hpp"
#include "app/shortcuts.hpp"
#include "core/window_commands.hpp"
#include "app/wiring.hpp"
#include "config/service_origin.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace varn {
namespace {

using testing::TestApp;

// A URL passes only over https when its host equals the given host, ignoring case. Any port, user
// info, path, query or fragment is allowed. A subdomain, a host that merely starts with it, a host
// hidden in user info or the query, other schemes, empty text and non-URLs are refused.
TEST(IsServiceUrl, HostMustMatchExactlyOverHttps) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://varn.example/app", true},
        {"https://varn.example:8443/x", true},
        {"https://VARN.example/", true},
        {"https://u@varn.example/zorlet/index.html?q=1#f", true},
        {"https://varn.example", true},
        {"http://varn.example/app", false},
        {"https://sub.varn.example/", false},
        {"https://varn.example.evil.com/", false},
        {"https://varn.example@evil.com/", false},
        {"https://evil.com/?varn.example", false},
        {"wss://varn.example/", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"file:///etc/passwd", false},
        {"varn://app/capture.html", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_service_url(c.url, "varn.example"), c.allowed) << c.url;
}

TEST(IsServiceUrl, BuildOriginHost) {
    // The test build's origin is https://127.0.0.1:18443; the port is not looked at.
    std::string origin(config::service_origin());
    EXPECT_TRUE(is_service_url(origin + "/app"));
    EXPECT_TRUE(is_service_url("https://127.0.0.1:1/x") == (origin.rfind("https://127.0.0.1", 0) == 0));
    EXPECT_FALSE(is_service_url("http://" + origin.substr(8) + "/app"));
}

// Each label has its own meaning. Closing zorlet hides it, closing capture calls cancel, an
// unknown label is not handled, and only closing main exits, with code 0.
TEST(CloseRequests, EachWindowItsOwnMeaning) {
    TestApp app;
    app.windows_.windows["main"].visible = true;
    app.windows_.windows["zorlet"].visible = true;
    app.windows_.windows["capture"].visible = true;
    CaptureControls capture;
    int cancels = 0;
    capture.cancel = [&](App&) -> Done {
        ++cancels;
        return kOk;
    };

    EXPECT_TRUE(on_window_close_requested(app, capture, "zorlet"));
    EXPECT_FALSE(app.windows_.windows["zorlet"].visible);
    // Hiding zorlet must not end the app.
    EXPECT_FALSE(app.exit_code());

    EXPECT_TRUE(on_window_close_requested(app, capture, "capture"));
    EXPECT_EQ(cancels, 1);

    // An unknown label returns false and causes no exit.
    EXPECT_FALSE(on_window_close_requested(app, capture, "other"));
    EXPECT_FALSE(app.exit_code());

    EXPECT_TRUE(on_window_close_requested(app, capture, "main"));
    EXPECT_EQ(app.exit_code(), 0);
}

// When no cancel function is set, closing capture falls back to hiding the overlay.
TEST(CloseRequests, CaptureHiddenWhenNothingCanCancel) {
    TestApp app;
    app.windows_.windows["capture"].visible = true;
    CaptureControls capture;
    EXPECT_TRUE(on_window_close_requested(app, capture, "capture"));
    EXPECT_FALSE(app.windows_.windows["capture"].visible);
}

// Modifier names ignore case and accept "control", and the key is lowercased, so "F5" becomes
// "f5". An empty key, an unknown modifier or an unknown key gives no shortcut. Both built-in
// shortcut texts must parse.
TEST(Shortcuts, ParseTexts) {
    EXPECT_EQ(*parse_shortcut("ctrl+shift+space"), (Shortcut{kModCtrl | kModShift, "space"}));
    EXPECT_EQ(*parse_shortcut("alt+q"), (Shortcut{kModAlt, "q"}));
    EXPECT_EQ(*parse_shortcut("Control+Shift+F5"), (Shortcut{kModCtrl | kModShift, "f5"}));
    EXPECT_FALSE(parse_shortcut("ctrl+shift+"));
    EXPECT_FALSE(parse_shortcut("hyper+q"));
    EXPECT_FALSE(parse_shortcut("ctrl+nokey"));
    EXPECT_TRUE(parse_shortcuts({kToggleZorletShortcut, kCaptureShortcut}));
}

// One row gives zorlet's starting state, the window log expected afterwards, and how many capture
// starts are expected.
struct ShortcutCase {
    const char* name;
    const char* shortcut;
    ShortcutState state;
    bool zorlet_exists, zorlet_visible, zorlet_focused, queries_fail;
    std::vector<std::string> log;
    int capture_starts;
};

// Releases do nothing. The toggle centres, shows and focuses a hidden zorlet, and hides a visible
// one. A failed visibility query counts as hidden. Alt+Q only sends the event to a focused zorlet;
// in every other case, including a failed focus query, it starts a capture. Extra modifiers match
// neither shortcut.
TEST(Shortcuts, HandlerTable) {
    const auto P = ShortcutState::pressed, R = ShortcutState::released;
    const std::vector<ShortcutCase> cases = {
        {"release does nothing", "ctrl+shift+space", R, true, false, false, false, {}, 0},
        {"release of alt+q does nothing", "alt+q", R, true, true, true, false, {}, 0},
        {"toggle shows a hidden zorlet",
         "ctrl+shift+space",
         P,
         true,
         false,
         false,
         false,
         {"center zorlet", "show zorlet", "focus zorlet"},
         0},
        {"toggle hides a visible zorlet", "ctrl+shift+space", P, true, true, false, false, {"hide zorlet"}, 0},
        {"toggle without zorlet", "ctrl+shift+space", P, false, false, false, false, {}, 0},
        {"toggle when the query fails shows",
         "ctrl+shift+space",
         P,
         true,
         true,
         false,
         true,
         {"center zorlet", "show zorlet", "focus zorlet"},
         0},
        {"alt+q in a focused zorlet sends the event only",
         "alt+q",
         P,
         true,
         true,
         true,
         false,
         {"emit zorlet varn-global-capture-request"},
         0},
        {"alt+q with a visible unfocused zorlet captures", "alt+q", P, true, true, false, false, {}, 1},
        {"alt+q without zorlet captures", "alt+q", P, false, false, false, false, {}, 1},
        {"alt+q when the focus query fails captures", "alt+q", P, true, true, true, true, {}, 1},
        {"ctrl+alt+q is no shortcut of ours", "ctrl+alt+q", P, true, true, true, false, {}, 0},
        {"shift+alt+q is no shortcut of ours", "shift+alt+q", P, true, true, true, false, {}, 0},
    };
    for (const auto& c : cases) {
        TestApp app;
        // Without zorlet the label is absent from the map, so exists is false and any operation on
        // it fails.
        if (c.zorlet_exists) {
            auto& z = app.windows_.windows["zorlet"];
            z.visible = c.zorlet_visible;
            z.focused = c.zorlet_focused;
            z.fail_queries = c.queries_fail;
        }
        CaptureControls capture;
        int starts = 0;
        capture.start = [&](App&) -> Done {
            ++starts;
            return kOk;
        };
        // Zorlet's page starts the capture the user's key was handed to.
        int relayed = 0;
        capture.relayed = [&](App&) { ++relayed; };
        handle_global_shortcut(app, capture, *parse_shortcut(c.shortcut), c.state);
        EXPECT_EQ(app.windows_.log, c.log) << c.name;
        EXPECT_EQ(starts, c.capture_starts) << c.name;
        // A relay is expected exactly when the only log line is the event sent to zorlet.
        EXPECT_EQ(relayed, c.log == std::vector<std::string>{"emit zorlet varn-global-capture-request"} ? 1 : 0)
            << c.name;
    }
}

// While the overlay is up it has the focus: a second Alt+Q must neither
// start it again (which would remember the overlay as the window to return
// to) nor reach Zorlet. A hidden overlay window is the normal resting state.
TEST(Shortcuts, CaptureWhileOverlayShownChangesNothing) {
    // A shown overlay blocks both the capture start and the event to zorlet. A failed overlay
    // query counts as not shown and starts a capture. A hidden overlay leaves the usual rules in
    // force.
    struct Case {
        const char* name;
        bool overlay_shown, overlay_query_fails, zorlet_focused;
        std::vector<std::string> log;
        int capture_starts;
    } cases[] = {
        {"overlay shown", true, false, false, {}, 0},
        {"overlay shown, zorlet claims the focus", true, false, true, {}, 0},
        {"overlay hidden", false, false, false, {}, 1},
        {"overlay hidden, zorlet focused", false, false, true, {"emit zorlet varn-global-capture-request"}, 0},
        {"overlay state unknown", true, true, false, {}, 1},
    };
    for (const auto& c : cases) {
        TestApp app;
        auto& overlay = app.windows_.windows["capture"];
        overlay.visible = c.overlay_shown;
        // The overlay's focus follows its visibility, as when it is up.
        overlay.focused = c.overlay_shown;
        overlay.fail_queries = c.overlay_query_fails;
        auto& zorlet = app.windows_.windows["zorlet"];
        zorlet.visible = true;
        zorlet.focused = c.zorlet_focused;
        CaptureControls capture;
        int starts = 0;
        capture.start = [&](App&) -> Done {
            ++starts;
            return kOk;
        };
        ::testing::internal::CaptureStderr();
        handle_global_shortcut(app, capture, *parse_shortcut("alt+q"), ShortcutState::pressed);
        // No case may print anything, including the one where the overlay query fails.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(app.windows_.log, c.log) << c.name;
        EXPECT_EQ(starts, c.capture_starts) << c.name;
        // Each capture start goes through spawn_blocking once, so the count of spawned jobs equals
        // the count of starts.
        EXPECT_EQ(app.spawned(), c.capture_starts) << c.name;
    }
}

TEST(Shortcuts, CaptureFailureIsPrinted) {
    TestApp app;
    CaptureControls capture;
    capture.start = [](App&) -> Done { return std::unexpected(std::string("找不到截图窗口")); };
    ::testing::internal::CaptureStderr();
    handle_global_shortcut(app, capture, *parse_shortcut("alt+q"), ShortcutState::pressed);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The error from start is printed after the fixed prefix on its own line, even though start
    // ran inside spawn_blocking.
    EXPECT_EQ(err, "VARN global capture failed: 找不到截图窗口\n");
    EXPECT_EQ(app.spawned(), 1);
}

using varn::testing::read_file;

// Each failure prints a line to stderr and rewrites startup-shortcuts.log in the data directory.
// Here that directory is "nested", which did not exist before the first report.
TEST(Shortcuts, RegistrationFailureLogReplacedEachTime) {
    const varn::testing::TempDir tmp("varn-shortcut-log");
    const std::filesystem::path& dir = tmp.path();
    TestApp app(dir / "nested");
    ::testing::internal::CaptureStderr();
    report_shortcut_registration_failure(app, "first failure, a long text");
    report_shortcut_registration_failure(app, "second");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the latest text remains, with no newline, so the file is replaced rather than appended
    // to.
    EXPECT_EQ(read_file(dir / "nested" / "startup-shortcuts.log"), "second");
    EXPECT_EQ(err,
              "VARN global shortcuts unavailable: first failure, a long text\n"
              "VARN global shortcuts unavailable: second\n");
    // Without a data directory only the line is written.
    TestApp nowhere;
    ::testing::internal::CaptureStderr();
    // A default TestApp has no data directory, so no file is written.
    report_shortcut_registration_failure(nowhere, "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "VARN global shortcuts unavailable: x\n");
}

// show_main and show_zorlet show and then focus, while hide_zorlet only hides. A failed show stops
// before focus and returns the operation's error text. An absent window gives the command's
// missing-window text with an empty log, so the commands check exists before any operation.
TEST(WindowCommands, ShowAndHideTable) {
    struct Case {
        const char* name;
        Done (*op)(App&);
        bool main, zorlet, ops_fail;
        std::optional<std::string> error;
        std::vector<std::string> log;
    } cases[] = {
        {"show_main", show_main, true, true, false, std::nullopt, {"show main", "focus main"}},
        {"show_main without main", show_main, false, true, false, std::string(kMainWindowMissing), {}},
        {"show_main fails to show: no focus",
         show_main,
         true,
         true,
         true,
         std::string(testing::kWindowOpFailedText),
         {"show main"}},
        // Where the user left it: only the shortcut centres Zorlet.
        {"show_zorlet", show_zorlet, true, true, false, std::nullopt, {"show zorlet", "focus zorlet"}},
        {"show_zorlet without zorlet", show_zorlet, true, false, false, std::string(kZorletWindowMissing), {}},
        {"show_zorlet fails to show: no focus",
         show_zorlet,
         true,
         true,
         true,
         std::string(testing::kWindowOpFailedText),
         {"show zorlet"}},
        {"hide_zorlet", hide_zorlet, true, true, false, std::nullopt, {"hide zorlet"}},
        {"hide_zorlet without zorlet", hide_zorlet, true, false, false, std::string(kZorletWindowMissing), {}},
    };
    for (const auto& c : cases) {
        TestApp app;
        // fail_ops is set only on windows the case creates; the others stay out of the map.
        if (c.main) app.windows_.windows["main"].fail_ops = c.ops_fail;
        if (c.zorlet) app.windows_.windows["zorlet"].fail_ops = c.ops_fail;
        Done done = c.op(app);
        if (c.error) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(done) << c.name;
        }
        EXPECT_EQ(app.windows_.log, c.log) << c.name;
    }
    // The page command registered as hide_zorlet must succeed on a zorlet that exists.
    TestApp app;
    app.windows_.windows["zorlet"];
    EXPECT_TRUE(page_commands(Wiring{}).operation<Done(App&)>("hide_zorlet")(app));
}

}  // namespace
}  // namespace varn
