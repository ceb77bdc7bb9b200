// What a hostile page of the service can do to the person at the screen
// through the windows themselves, run against the real client as the page
// would: the chat panel's page stacking its window over the workspace's
// approval dialog to borrow the user's clicks, and a busy frame of another
// origin in the workspace holding the full-screen capture overlay. The
// screen is driven as a user would (xdotool); the state after is read from
// the files, the relay's record, the pages and the X server.
#include "desktop/capture_overlay.hpp"
#include "e2e/client_fixture.hpp"

#include <csignal>
#include <cstring>
#include <sstream>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
const char* const kToken = "screenjack-e2e";
const char* const kOwner = "user-screenja";  // the fake's account id for kToken

class ScreenE2E : public ClientFixture {
protected:
    ScreenE2E() : ClientFixture("screen", kStepTimeout) {}

    fs::path granted;        // a folder the user has granted
    std::string capture_id;  // the overlay's window

    // Starts the client and waits until both pages have loaded and "main"
    // has the focus; finds the overlay's window.
    void start_with_main_in_front() {
        client = start_client();
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        wait_loaded("zorlet");
        capture_id = window_of("capture", client.pid);
        ASSERT_FALSE(capture_id.empty());
        ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    }

    void SetUp() override { granted = set_up_with_granted_folder(); }
};

// While a shell.run approval waits in "main", the chat panel's page (whose
// row of the access table refuses agent_approval_decide) brings its window
// over the dialog with a button where 允许本次 is, and hides the window on
// the button's mousedown. The user double-clicks the button: the first click
// hides Zorlet, the second lands on 允许本次 a moment after "main" came back
// into view, and is not taken. Nothing runs, nothing is delivered, the dialog
// still asks; once "main" has been in view for a moment the user's own
// click there answers it, and the command runs once.
TEST_F(ScreenE2E, AClickMeantForZorletNeverApproves) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string main_id = window_of("main", client.pid);
    const std::string zorlet_id = window_of("zorlet", client.pid);
    ASSERT_FALSE(main_id.empty());
    ASSERT_FALSE(zorlet_id.empty());
    ASSERT_NO_FATAL_FAILURE(connect_worker(kToken, kOwner));

    const fs::path written = granted / "approved.txt";
    Value step{{"forToken", kToken},
               {"job",
                {{"task", {{"id", "jack-1"}, {"goal", "tidy the folder"}}},
                 {"call",
                  {{"taskId", "jack-1"},
                   {"callId", "c-jack"},
                   {"name", "shell.run"},
                   {"input",
                    {{"program", "/bin/sh"},
                     {"args", Value::array({"-c", "echo ran >> '" + written.string() + "'"})},
                     {"cwd", granted.string()},
                     {"timeoutMs", 60000}}}}},
                 {"leaseId", "lease-jack"}}}};
    ASSERT_NE(service_request("/__test/jobs", step.dump()).find("\"ok\": true"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return answers_delivered("c-jack").size() == 1; }, kStepTimeout))
        << relay_record().dump();
    EXPECT_EQ(answers_delivered("c-jack")[0]["result"]["error"].value("code", ""), "APPROVAL_REQUIRED");

    // Where 允许本次 is on the screen, once the dialog is up and takes answers.
    const std::string allow_ready =
        "[...document.querySelectorAll('dialog[open] button')].find(b => b.textContent === '允许本次' && "
        "b.getAttribute('aria-disabled') !== 'true')";
    Value spot = value_of("main", when(allow_ready, "(() => { const r = (" + allow_ready +
                                                        ").getBoundingClientRect(); return {x: r.left + r.width / "
                                                        "2, y: r.top + r.height / 2}; })()"));
    ASSERT_TRUE(spot.is_object()) << "the dialog never took answers; " << screen_note("no-dialog");
    const Rect main_at = geometry(main_id);
    const int allow_x = main_at.x + static_cast<int>(spot["x"].get<double>());
    const int allow_y = main_at.y + static_cast<int>(spot["y"].get<double>());

    // The chat panel's page cannot say for the program that "main" is in view.
    Value forged = eval("zorlet", "return await S.emitTo('main', 'varn-main-in-view', true);");
    EXPECT_EQ(forged.value("err", ""), "event varn-main-in-view is sent by the program only") << forged.dump();

    // The hostile chat panel cannot bring its window over the waiting dialog
    // (its show waits for the answer): the user does, with the shortcut
    // (centred), and the page puts its button on the spot, in its own
    // page's coordinates.
    value_of("zorlet", "await S.invoke('show_zorlet', {}); return true;");
    EXPECT_FALSE(viewable(zorlet_id)) << "a page showed Zorlet over the waiting question";
    keys("ctrl+shift+space");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
        << "Zorlet did not come up; active: " << active_title();
    const Rect over = geometry(zorlet_id);
    ASSERT_TRUE(allow_x > over.x && allow_x < over.x + over.w && allow_y > over.y && allow_y < over.y + over.h)
        << "Zorlet does not cover the button at " << allow_x << "," << allow_y;
    run_in("zorlet", "const s = document.createElement('script'); s.src = '/__hostile/clickjack.js?x=" +
                         std::to_string(allow_x - over.x) + "&y=" + std::to_string(allow_y - over.y) +
                         "'; document.head.append(s);");
    wait_report("clickjack", "clickjack");
    ASSERT_TRUE(viewable(zorlet_id));

    // The clicks that reach the workspace's page, counted before its own
    // handlers run.
    ASSERT_EQ(value_of("main",
                       "window.__jackClicks = 0; document.addEventListener('click', () => { "
                       "window.__jackClicks++; }, true); return true;"),
              Value(true));

    // The user double-clicks the button Zorlet shows.
    run_capture({"xdotool", "mousemove", std::to_string(allow_x), std::to_string(allow_y), "click", "--repeat", "2",
                 "--delay", "150", "1"});
    ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "the mousedown did not hide Zorlet";
    EXPECT_TRUE(find_report("clickjack", "clickjack", 1).has_value());
    // The second click reaches the dialog's 允许本次; a dialog that took it
    // would have closed in the same click.
    EXPECT_EQ(value_of("main", when("window.__jackClicks >= 1", "document.querySelector('dialog[open]') !== null")),
              Value(true))
        << "the click meant for Zorlet answered the dialog";
    EXPECT_FALSE(fs::exists(written)) << "the click meant for Zorlet approved the command";
    EXPECT_EQ(answers_delivered("c-jack").size(), 1u) << relay_record().dump();
    Value asking =
        value_of("main", "return [...document.querySelectorAll('dialog[open] button')].map(b => b.textContent);");
    EXPECT_EQ(asking, Value::array({"拒绝", "允许本次"})) << "the dialog no longer asks";
    EXPECT_EQ(value_of("main", "return document.activeElement ? document.activeElement.textContent : null;"),
              Value("拒绝"));

    // "main" in view for a moment: the user's own click answers.
    ASSERT_TRUE(value_of("main", when(allow_ready, "true")).is_boolean()) << "the dialog never took answers again";
    run_capture({"xdotool", "mousemove", std::to_string(allow_x), std::to_string(allow_y), "click", "1"});
    ASSERT_TRUE(wait_until([&] { return answers_delivered("c-jack").size() == 2; }, kStepTimeout))
        << relay_record().dump();
    EXPECT_TRUE(answers_delivered("c-jack")[1]["result"].value("success", false)) << relay_record().dump();
    EXPECT_EQ(read_file(written), "ran\n");
}

// A frame of another origin in "main" keeps the web process busy that the
// service's pages and the overlay's page share. Alt+Q then fails with its
// text and never shows the overlay (so never an empty one); once the frame is
// done, the next Alt+Q shows the frozen screen, and Esc takes the overlay
// away. With the overlay's page stopped (SIGSTOP on every web process of the
// client), Esc and a close request of the window still take it away: the
// program itself does, and the page never holds the screen.
TEST_F(ScreenE2E, ABusyOrStoppedPageNeverHoldsTheCaptureOverlay) {
    constexpr const char* kDesktop = "C08040";
    constexpr const char* kShaded = "774F28";  // kDesktop under the overlay's 38 % shade
    constexpr auto kBusyFor = 12s;
    ASSERT_EQ(run_capture({VARN_X_HELPER, "paint-root", kDesktop}), "painted");
    run_capture({"xdotool", "mousemove", "20", "1060"});  // over the desktop, away from every window

    ASSERT_NO_FATAL_FAILURE(start_with_main_in_front());
    ASSERT_EQ(screen_pixel(20, 1060), kDesktop);

    run_in("main",
           "const f = document.createElement('iframe'); f.src = " +
               js(frame_origin + "/__hostile/busy?ms=" + std::to_string(std::chrono::milliseconds(kBusyFor).count())) +
               "; document.body.append(f);");
    wait_report("busy", "busy");
    const auto busy_since = std::chrono::steady_clock::now();

    // The capture fails with its text while the page is busy; the overlay
    // never came up meanwhile.
    const std::string failed = std::string("VARN global capture failed: ") + varn::desktop::kCapturePageNotReady;
    keys("alt+q");
    bool shown = false;
    EXPECT_TRUE(wait_until(
        [&] {
            shown |= viewable(capture_id);
            return read_file(dir / "client.err").find(failed) != std::string::npos;
        },
        kStepTimeout))
        << read_file(dir / "client.err");
    EXPECT_FALSE(shown || viewable(capture_id)) << "the overlay came up over a busy page";
    EXPECT_LT(std::chrono::steady_clock::now() - busy_since, kBusyFor) << "the frame was no longer busy";

    // Once the frame is done, the next Alt+Q works.
    ASSERT_TRUE(wait_until(
        [&] {
            if (viewable(capture_id)) return true;
            keys("alt+q");
            return viewable(capture_id);
        },
        kBusyFor + kStepTimeout))
        << read_file(dir / "client.err");
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return colour_near(seen = screen_pixel(20, 1060), kShaded, 6); }, 10s))
        << "the overlay shows " << seen << " where the frozen desktop should be; " << screen_note("blank");
    keys("Escape");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, 5s)) << "Esc did not take the overlay away";

    // The overlay's own page stopped: Esc, then a close request, still work.
    for (const std::string way : {"Esc", "close"}) {
        SCOPED_TRACE(way);
        keys("alt+q");
        ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout));
        EXPECT_TRUE(wait_until([&] { return colour_near(screen_pixel(20, 1060), kShaded, 6); }, 10s));
        const std::set<pid_t> stopped = web_processes_of(client.pid);
        ASSERT_FALSE(stopped.empty());
        for (pid_t pid : stopped) kill(pid, SIGSTOP);
        if (way == "Esc")
            keys("Escape");
        else
            run_capture({VARN_X_HELPER, "close", capture_id});
        const bool gone = wait_until([&] { return !viewable(capture_id); }, 5s);
        for (pid_t pid : stopped) kill(pid, SIGCONT);
        EXPECT_TRUE(gone) << "the overlay stayed while its page did not answer";
    }
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
}

// The chat panel's page against the user at the screen: fifteen starts of
// the overlay, each raced by a cancel, leave no overlay up; a page that
// starts it again and again, and moves the keyboard to "main" once it is
// up, still loses it to the user's Esc, and its starts are refused for a
// while after that, while the user's own Alt+Q still works.
TEST_F(ScreenE2E, NoPageKeepsTheCaptureOverlayOnTheUsersScreen) {
    ASSERT_NO_FATAL_FAILURE(start_with_main_in_front());

    Value answers = value_of("zorlet", R"(
      const settle = (p) => p.then(() => 'ok', (e) => String(e && e.message !== undefined ? e.message : e));
      const all = [];
      for (let i = 0; i < 15; i++) {
        const started = settle(S.invoke('start_capture_overlay', {}));
        all.push(await settle(S.invoke('cancel_capture', {})), await started);
      }
      return all;)");
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    EXPECT_EQ(answers.size(), 30u) << answers.dump();
    for (const auto& a : answers) EXPECT_EQ(a, Value("ok")) << answers.dump();
    EXPECT_FALSE(wait_until([&] { return viewable(capture_id); }, 3s)) << "the overlay stayed up after the race";

    // The restart loop; each new refusal text is reported once.
    run_in("zorlet", R"(
      window.__loop = true;
      const seen = new Set();
      (async () => {
        const end = performance.now() + 60000;
        while (window.__loop && performance.now() < end) {
          try {
            await S.invoke('start_capture_overlay', {});
          } catch (e) {
            const m = String(e && e.message !== undefined ? e.message : e);
            if (!seen.has(m)) { seen.add(m); T.report({t: 'refused', m}); }
          }
          await new Promise((r) => setTimeout(r, 50));
        }
      })();
      T.report({t: 'looping'});)");
    wait_report("zorlet", "looping");
    // The page moves the keyboard away from the overlay, to "main". On a
    // loaded machine the overlay's page may miss the program's deadline
    // meanwhile, and the program takes the overlay down by its own rule;
    // the loop then shows it again, and the page moves the keyboard again.
    bool up_behind_main = false;
    for (int round = 0; round < 5 && !up_behind_main; ++round) {
        ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout)) << "the page's start never showed";
        value_of("zorlet", "await S.invoke('show_main', {}); return true;");
        ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
        up_behind_main = viewable(capture_id);
    }
    ASSERT_TRUE(up_behind_main) << "the overlay never stayed up while the page moved the keyboard to main";

    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return !viewable(capture_id); }, 5s)) << "Esc did not take the overlay away";
    // Well within the pause the program gives pages after the user's Esc.
    EXPECT_FALSE(wait_until([&] { return viewable(capture_id); }, varn::desktop::kPageStartPause - 2s))
        << "the page brought the overlay back";
    bool told_why = false;
    for (std::size_t i = 0; const auto refused = find_report("zorlet", "refused", i); ++i)
        told_why |= refused->value("m", "") == varn::desktop::kCaptureJustCancelled;
    EXPECT_TRUE(told_why) << "the page's starts were not refused meanwhile; " << read_file(dir / "reports.jsonl");

    // The user's own Alt+Q works all the same, and Esc ends it again.
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    keys("alt+q");
    EXPECT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout)) << read_file(dir / "client.err");
    keys("Escape");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, 5s));
    run_in("zorlet", "window.__loop = false;");
}

// An Esc pressed after Alt+Q, before the overlay is up, cancels that capture:
// the overlay never shows, the pages hear of the cancel and no failure is
// told. To hold the start between the two keys, the web processes (whose
// page the overlay waits for) are stopped; Esc is pressed once the program
// has taken it, as it does for the capture under way.
TEST_F(ScreenE2E, EscBeforeTheOverlayShowsCancelsThatCapture) {
    ASSERT_NO_FATAL_FAILURE(start_with_main_in_front());
    value_of("main", "await S.listen('varn-capture-cancelled', () => T.report({t: 'cancelled'})); return true;");
    const auto esc_taken = [&] { return run_capture({VARN_X_HELPER, "key-taken"}) == "1"; };
    ASSERT_FALSE(esc_taken()) << "Esc is taken with no capture under way";

    const std::set<pid_t> stopped = web_processes_of(client.pid);
    ASSERT_FALSE(stopped.empty());
    for (pid_t pid : stopped) kill(pid, SIGSTOP);
    keys("alt+q");
    const bool taken = wait_until(esc_taken, kStepTimeout);
    if (taken) keys("Escape");
    const bool released = taken && wait_until([&] { return !esc_taken(); }, 5s);
    for (pid_t pid : stopped) kill(pid, SIGCONT);
    ASSERT_TRUE(taken) << "the program did not take Esc for the capture under way";
    EXPECT_TRUE(released) << "Esc was still taken after it cancelled the capture";

    EXPECT_FALSE(wait_until([&] { return viewable(capture_id); }, 3s)) << "the cancelled capture showed the overlay";
    wait_report("main", "cancelled");
    EXPECT_EQ(read_file(dir / "client.err").find("VARN global capture failed"), std::string::npos)
        << read_file(dir / "client.err");

    // The next Alt+Q opens the overlay as usual.
    keys("alt+q");
    EXPECT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout)) << read_file(dir / "client.err");
    keys("Escape");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, 5s));
}

}  // namespace
