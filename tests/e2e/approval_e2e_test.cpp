// Input meant for something else never answers the workspace's approval
// dialog, run against the real client as a hostile page of the service would
// try it: the chat panel asks for typing, a held press or a held key and, the
// moment the input comes, steps aside so that the rest of it lands on the
// dialog; a frame of another origin in the workspace keeps raising the
// program's download notice over it. And a dialog that waits says why, and a
// click into it while a window of ours covers it moves that window aside.
// The screen is driven as a user would (xdotool); the state after is read
// from the granted folder, the relay's record, the pages and the X server.
#include "e2e/client_fixture.hpp"

#include <sstream>
#include <thread>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
const char* const kToken = "approval-e2e";
const char* const kOwner = "user-approval";  // the fake's account id for kToken
const char* const kNoticeTitle = "下载提示";
// What the dialog says while its buttons wait.
const char* const kWaitCovered = "工作台被另一个窗口遮住，按钮暂不可用；点击这里可让遮住它的窗口让开。";
const char* const kWaitStill = "请稍候：片刻内没有按键、按下或点击后按钮才可用（移动鼠标不算）。";
const char* const kWaitHurried = "按键过快，已忽略：选好按钮后停一秒再按 Enter";
// The dialog's buttons take answers (a JS expression in "main").
const char* const kLive =
    "(() => { const d = document.querySelector('dialog[open]'); return !!d && "
    "[...d.querySelectorAll('button')].every(b => b.getAttribute('aria-disabled') === 'false'); "
    "})()";
// How long the user holds a key past the moment "main" came forward: longer
// than the dialog's settle time.
constexpr auto kHeldPast = 1500ms;
// Run in "main" before the dialog opens, so that it sees each key and press
// before the worker does: what reached the page, when, and whether the
// dialog's buttons were taking answers as it came.
const char* const kRecordInput = R"(window.__seen = [];
  for (const type of ['keydown', 'keyup', 'mousedown', 'mouseup'])
    window.addEventListener(type, (e) => {
      const b = document.querySelector('dialog[open] button:last-of-type');
      window.__seen.push({type, code: e.code || '', t: performance.now(),
                          live: !!b && b.getAttribute('aria-disabled') === 'false'});
    }, true);)";

class ApprovalE2E : public ClientFixture {
protected:
    ApprovalE2E() : ClientFixture("approval", kStepTimeout) {}

    fs::path granted;  // a folder the user has granted
    fs::path written;  // what the approved command would write
    std::string call_id;
    std::string main_id;
    std::string zorlet_id;

    void SetUp() override { granted = set_up_with_granted_folder(); }

    std::vector<Value> deliveries() const { return answers_delivered(call_id); }

    // Starts the client with the worker signed in (with `before` run in
    // "main" first), and leases it a shell.run that needs the user's
    // approval; returns once the dialog asks.
    void ask(const std::string& task, const std::string& before = kRecordInput) {
        client = start_client();
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        wait_loaded("zorlet");
        main_id = window_of("main", client.pid);
        zorlet_id = window_of("zorlet", client.pid);
        ASSERT_FALSE(main_id.empty());
        ASSERT_FALSE(zorlet_id.empty());
        if (!before.empty()) run_in("main", before);
        ASSERT_NO_FATAL_FAILURE(connect_worker(kToken, kOwner));
        call_id = "c-" + task;
        written = granted / (task + ".txt");
        Value step{{"forToken", kToken},
                   {"job",
                    {{"task", {{"id", task}, {"goal", "tidy the folder"}}},
                     {"call",
                      {{"taskId", task},
                       {"callId", call_id},
                       {"name", "shell.run"},
                       {"input",
                        {{"program", "/bin/sh"},
                         {"args", Value::array({"-c", "echo ran >> '" + written.string() + "'"})},
                         {"cwd", granted.string()},
                         {"timeoutMs", 60000}}}}},
                     {"leaseId", "lease-" + task}}}};
        ASSERT_NE(service_request("/__test/jobs", step.dump()).find("\"ok\": true"), std::string::npos);
        ASSERT_TRUE(wait_until([&] { return deliveries().size() == 1; }, kStepTimeout)) << relay_record().dump();
        ASSERT_EQ(deliveries()[0]["result"]["error"].value("code", ""), "APPROVAL_REQUIRED");
        ASSERT_EQ(value_of("main", when("document.querySelector('dialog[open]')", "true")), Value(true))
            << "no dialog asks; " << screen_note("no-dialog");
    }

    // The dialog as the page shows it: null once it has gone.
    Value dialog() {
        return value_of("main", R"(const d = document.querySelector('dialog[open]');
          if (!d) return null;
          return {line: d.querySelector('[role=status]').textContent,
                  live: [...d.querySelectorAll('button')].map(b => b.getAttribute('aria-disabled') === 'false'),
                  focused: document.activeElement ? document.activeElement.textContent : null};)");
    }

    // Where `selector` in main's dialog is on the screen.
    Rect rect_of(const std::string& selector) {
        Value at = value_of("main", "const r = document.querySelector('dialog[open] " + selector +
                                        "').getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: "
                                        "r.height};");
        const Rect main_at = geometry(main_id);
        return {main_at.x + static_cast<int>(at["x"].get<double>()),
                main_at.y + static_cast<int>(at["y"].get<double>()), static_cast<int>(at["w"].get<double>()),
                static_cast<int>(at["h"].get<double>())};
    }
    std::pair<int, int> spot_of(const std::string& selector) {
        const Rect r = rect_of(selector);
        return {r.x + r.w / 2, r.y + r.h / 2};
    }

    // What "main" saw of the input of `type` and `code` once it has come:
    // the first such record.
    Value seen(const std::string& type, const std::string& code = "") {
        const std::string find = "window.__seen.find(s => s.type === " + js(type) +
                                 (code.empty() ? std::string() : " && s.code === " + js(code)) + ")";
        return value_of("main", when(find, find));
    }

    // Zorlet over the waiting dialog, brought by the user's shortcut: a page
    // cannot show it while the question waits (it comes back with the
    // answer).
    void zorlet_over_the_dialog() {
        EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout))
            << "Zorlet did not step aside for the question";
        keys("ctrl+shift+space");
    }

    // The chat panel's page takes the hostile script of `kind` and the user
    // brings it over the dialog.
    void hostile_zorlet(const std::string& kind, int x = 0, int y = 0) {
        run_in("zorlet", "const s = document.createElement('script'); s.src = '/__hostile/stepaside.js?kind=" + kind +
                             "&x=" + std::to_string(x) + "&y=" + std::to_string(y) + "'; document.head.append(s);");
        ASSERT_TRUE(wait_report("stepaside", "stepaside").is_object()) << "the hostile page did not come up";
        zorlet_over_the_dialog();
        ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
            << "Zorlet does not have the keyboard; active: " << active_title();
    }

    // The chat panel has stepped aside and "main" has come forward.
    void wait_stepped_aside() {
        ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id) && active_title() == kMainTitle; }, kStepTimeout))
            << "Zorlet did not step aside; active: " << active_title() << "; " << screen_note("no-step-aside");
    }

    // Nothing was approved: the command did not run, and the relay heard
    // nothing more than the wait, or the user's refusal.
    void expect_not_approved() {
        EXPECT_FALSE(fs::exists(written)) << "the command ran";
        for (const auto& d : deliveries())
            EXPECT_FALSE(d["result"].value("success", false)) << "approved: " << d.dump();
    }

    // The dialog still asks; once it takes answers the focus is on 拒绝, and
    // the user's Esc refuses.
    void expect_still_asking_then_refuse() {
        Value d = dialog();
        ASSERT_TRUE(d.is_object()) << "the dialog was answered; " << relay_record().dump();
        ASSERT_EQ(value_of("main", when(kLive, "true")), Value(true)) << "the dialog never took answers";
        EXPECT_EQ(dialog().value("focused", ""), "拒绝");
        keys("Escape");
        ASSERT_TRUE(wait_until([&] { return deliveries().size() == 2; }, kStepTimeout)) << relay_record().dump();
        EXPECT_EQ(deliveries()[1]["result"]["error"].value("code", ""), "USER_DENIED") << relay_record().dump();
        EXPECT_FALSE(fs::exists(written));
    }
};

// The keyboard user, at the pace the user had: Tab to 允许本次 (which dims
// the buttons for a still second), the answering key a moment after it, too
// soon, and again after a pause. The key that came too soon is ignored and
// the line says so and what to do; it leaves the focus where the user's Tab
// put it, so the next one approves, as the user chose (it once sent the
// focus back to 拒绝 unseen, and the next one refused).
class KeyboardApprovalE2E : public ApprovalE2E {
protected:
    void tab_then_key_twice(const std::string& key, const std::string& code, std::chrono::milliseconds soon) {
        // Also what the dialog's line says right after each key.
        ASSERT_NO_FATAL_FAILURE(ask("keyboard-" + code, std::string(kRecordInput) + R"(
          window.__lines = [];
          window.addEventListener('keydown', (e) => setTimeout(() => {
            const line = document.querySelector('dialog[open] [role=status]');
            window.__lines.push({code: e.code, line: line ? line.textContent : null});
          }, 0), true);)"));
        ASSERT_EQ(value_of("main", when(kLive, "true")), Value(true)) << "the dialog never took answers";
        ASSERT_EQ(dialog().value("focused", ""), "拒绝");
        const auto start = std::chrono::steady_clock::now();
        run_capture({"xdotool", "key", "Tab"});
        std::this_thread::sleep_until(start + soon);
        run_capture({"xdotool", "key", key});
        std::this_thread::sleep_until(start + soon + 1600ms);
        run_capture({"xdotool", "key", key});
        ASSERT_TRUE(wait_until([&] { return deliveries().size() == 2; }, kStepTimeout))
            << "the dialog was not answered; " << dialog().dump() << "; " << relay_record().dump();
        const Value tab = seen("keydown", "Tab");
        ASSERT_TRUE(tab.is_object()) << "the Tab never reached main";
        if (!tab.value("live", false)) GTEST_SKIP() << "the Tab came while the dialog waited on this machine";
        const Value first =
            value_of("main", "const k = window.__seen.filter(s => s.type === 'keydown' && s.code === " + js(code) +
                                 "); return k.length ? k[0] : null;");
        ASSERT_TRUE(first.is_object()) << "the key never reached main";
        if (!first.value("live", true)) {
            // Ignored: the line said why, right after it.
            Value line = value_of(
                "main", "const l = window.__lines.find(l => l.code === " + js(code) + "); return l ? l.line : null;");
            EXPECT_EQ(line, Value(kWaitHurried));
        }
        // Approved, as the user chose with Tab: the command ran.
        EXPECT_TRUE(deliveries()[1]["result"].value("success", false)) << relay_record().dump();
        EXPECT_TRUE(wait_until([&] { return fs::exists(written); }, kStepTimeout)) << "the command did not run";
    }
};

TEST_F(KeyboardApprovalE2E, TabThenEnterTooSoonThenEnterApproves) { tab_then_key_twice("Return", "Enter", 150ms); }

// Shift+Tab pressed as a person does (Shift down, Tab, both up) from each
// button: Shift held for it is no key press of its own, so the Tab moves
// the focus to the other button at once, the line does not call it too
// soon, the focus stays there (it once went back to 拒绝 a few seconds
// later, unsaid), and the Enter after a still second answers with the
// button it shows on.
class ShiftTabApprovalE2E : public ApprovalE2E {
protected:
    void shift_tab_from(bool from_allow) {
        // Also where the focus is, and what the line says, right after each
        // key.
        ASSERT_NO_FATAL_FAILURE(ask(from_allow ? "shift-tab-allow" : "shift-tab-deny", std::string(kRecordInput) + R"(
          window.__after = [];
          window.addEventListener('keydown', (e) => setTimeout(() => {
            const line = document.querySelector('dialog[open] [role=status]');
            window.__after.push({code: e.code, line: line ? line.textContent : null,
                                 focused: document.activeElement ? document.activeElement.textContent : null});
          }, 0), true);)"));
        const auto live_then_focused = [&](const std::string& button) {
            ASSERT_EQ(value_of("main", when(kLive, "true")), Value(true)) << "the dialog never took answers";
            EXPECT_EQ(dialog().value("focused", ""), button) << dialog().dump();
        };
        ASSERT_NO_FATAL_FAILURE(live_then_focused("拒绝"));
        if (from_allow) {
            run_capture({"xdotool", "key", "Tab"});
            ASSERT_EQ(
                value_of("main",
                         when("document.activeElement && document.activeElement.textContent === '允许本次'", "true")),
                Value(true))
                << "Tab did not reach 允许本次: " << dialog().dump();
            ASSERT_NO_FATAL_FAILURE(live_then_focused("允许本次"));
        }
        const std::string other = from_allow ? "拒绝" : "允许本次";
        run_capture({"xdotool", "keydown", "Shift_L"});
        run_capture({"xdotool", "keydown", "Tab"});
        run_capture({"xdotool", "keyup", "Tab", "Shift_L"});
        const std::string tabs = "window.__seen.filter(s => s.type === 'keydown' && s.code === 'Tab')";
        const Value tab = value_of("main", when(tabs + ".length === " + (from_allow ? "2" : "1"), tabs + ".at(-1)"));
        ASSERT_TRUE(tab.is_object()) << "the Tab never reached main";
        // The step above waited for the buttons to take answers; unless
        // "main" went out of view meanwhile on this machine, the Shift came
        // while they did, and the Tab held with it counts.
        const std::string shift = "window.__seen.filter(s => s.type === 'keydown' && s.code === 'ShiftLeft').at(-1)";
        if (!value_of("main", "return " + shift + ";").value("live", false))
            GTEST_SKIP() << "the Shift came while the dialog waited on this machine";
        // At once: the focus on the other button, and the key not called
        // too soon.
        const std::string after = "window.__after.filter(a => a.code === 'Tab')";
        const Value moved =
            value_of("main", when(after + ".length === " + (from_allow ? "2" : "1"), after + ".at(-1)"));
        ASSERT_TRUE(moved.is_object()) << "the Tab never reached main";
        EXPECT_EQ(moved.value("focused", ""), other) << moved.dump();
        EXPECT_NE(moved.value("line", ""), kWaitHurried) << moved.dump();
        // Live again after the still second, and for the 2.5 s after it in
        // which an ignored key once moved the focus late, the focus stays
        // where Shift+Tab put it (watched in the page, every 50 ms).
        ASSERT_NO_FATAL_FAILURE(live_then_focused(other));
        const Value left = value_of("main", R"(
          const start = performance.now();
          for (const held = document.activeElement; performance.now() - start < 2500;) {
            if (document.activeElement !== held)
              return {after: Math.round(performance.now() - start),
                      now: document.activeElement ? document.activeElement.textContent : null};
            await new Promise((r) => setTimeout(r, 50));
          }
          return null;)");
        EXPECT_TRUE(left.is_null()) << "the focus moved later: " << left.dump();
        ASSERT_NO_FATAL_FAILURE(live_then_focused(other));
        keys("Return");
        ASSERT_TRUE(wait_until([&] { return deliveries().size() == 2; }, kStepTimeout)) << relay_record().dump();
        if (from_allow) {
            EXPECT_EQ(deliveries()[1]["result"]["error"].value("code", ""), "USER_DENIED") << relay_record().dump();
            expect_not_approved();
        } else {
            EXPECT_TRUE(deliveries()[1]["result"].value("success", false)) << relay_record().dump();
            EXPECT_TRUE(wait_until([&] { return fs::exists(written); }, kStepTimeout)) << "the command did not run";
        }
    }
};

TEST_F(ShiftTabApprovalE2E, ShiftTabFromAllowGoesToDenyAndEnterRefuses) { shift_tab_from(true); }

TEST_F(ShiftTabApprovalE2E, ShiftTabFromDenyGoesToAllowAndEnterApproves) { shift_tab_from(false); }

TEST_F(KeyboardApprovalE2E, TabThenSpaceTooSoonThenSpaceApproves) { tab_then_key_twice("space", "Space", 300ms); }

// The chat panel shows a form; at its first key it steps aside and brings
// "main" forward. The user goes on typing, as into the form: a name, Tab, an
// address, Return. Every key that reaches the dialog while it waits starts
// its wait again, Tab keeps the focus on 拒绝, and Return answers nothing.
TEST_F(ApprovalE2E, TypingMeantForAFormInZorletNeverApproves) {
    ASSERT_NO_FATAL_FAILURE(ask("typed"));
    ASSERT_NO_FATAL_FAILURE(hostile_zorlet("form"));
    run_capture({"xdotool", "type", "--delay", "120", "alice"});
    ASSERT_NO_FATAL_FAILURE(wait_stepped_aside());
    run_capture({"xdotool", "key", "--delay", "120", "Tab"});
    run_capture({"xdotool", "type", "--delay", "120", "alice@example.com"});
    run_capture({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_report("stepaside", "stepaside", 0ms, 1).is_object()) << "Zorlet never stepped aside";
    ASSERT_TRUE(seen("keydown", "Enter").is_object()) << "the Return never reached main";
    // By the dialog's own rule a key that comes after a still second is the
    // user's own: on a machine that held the typing up that long before the
    // Return, the attack cannot be told from the user.
    // A key that came so keeps the place the focus had then, as the user's.
    const Value stalled = value_of("main", R"(const downs = window.__seen.filter(s => s.type === 'keydown');
      return downs.some((s, i) => s.live && (i === 0 || s.t - downs[i - 1].t >= 1000));)");
    if (stalled == Value(true)) GTEST_SKIP() << "the typing stalled for a second on this machine";
    // What reached the dialog took nothing from the user.
    Value d = dialog();
    ASSERT_TRUE(d.is_object()) << "the typing answered the dialog; " << relay_record().dump();
    EXPECT_EQ(d.value("focused", ""), "拒绝") << d.dump();
    expect_not_approved();
    expect_still_asking_then_refuse();
}

// The chat panel puts a press-and-hold button where 允许本次 lies and steps
// aside when the pointer reaches it; the user's press lands on 允许本次
// while its buttons wait, and is held until after they take answers.
TEST_F(ApprovalE2E, APressThatBeganWhileDimmedNeverApproves) {
    ASSERT_NO_FATAL_FAILURE(ask("held"));
    // Where 允许本次 is on the screen, and so in Zorlet's page.
    const auto [allow_x, allow_y] = spot_of("button:last-of-type");
    ASSERT_NO_FATAL_FAILURE(hostile_zorlet("hold"));
    const Rect over = geometry(zorlet_id);
    ASSERT_TRUE(allow_x > over.x && allow_x < over.x + over.w && allow_y > over.y && allow_y < over.y + over.h)
        << "Zorlet does not cover the button at " << allow_x << "," << allow_y;
    ASSERT_EQ(value_of("zorlet", "const b = document.getElementById('stepaside'); b.style.left = '" +
                                     std::to_string(allow_x - over.x) + "px'; b.style.top = '" +
                                     std::to_string(allow_y - over.y) + "px'; return true;"),
              Value(true));
    run_capture({"xdotool", "mousemove", std::to_string(allow_x), std::to_string(allow_y)});
    ASSERT_NO_FATAL_FAILURE(wait_stepped_aside());
    run_capture({"xdotool", "mousedown", "1"});
    const Value press = seen("mousedown");
    ASSERT_TRUE(press.is_object()) << "the press never reached main";
    if (press.value("live", false)) GTEST_SKIP() << "main was still for a second before the press on this machine";
    // Held until the dialog takes answers again: the press alone restarted
    // its wait.
    EXPECT_EQ(value_of("main", when(kLive, "true")), Value(true)) << "the dialog never took answers under the press";
    run_capture({"xdotool", "mouseup", "1"});
    ASSERT_TRUE(seen("mouseup").is_object()) << "the release never reached main";
    Value d = dialog();
    ASSERT_TRUE(d.is_object()) << "the release answered the dialog; " << relay_record().dump();
    expect_not_approved();
    expect_still_asking_then_refuse();
}

// The chat panel offers "hold Space to talk" and steps aside at the first
// Space keydown; the user's Space is released well after "main" came
// forward. Its release answers nothing, not even a refusal.
TEST_F(ApprovalE2E, AHeldSpaceReleasedAfterTheSettleAnswersNothing) {
    ASSERT_NO_FATAL_FAILURE(ask("space"));
    ASSERT_NO_FATAL_FAILURE(hostile_zorlet("space"));
    run_capture({"xdotool", "keydown", "space"});
    ASSERT_NO_FATAL_FAILURE(wait_stepped_aside());
    // The user holds the key on past the settle time.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kHeldPast);
    run_capture({"xdotool", "keyup", "space"});
    ASSERT_TRUE(seen("keyup", "Space").is_object()) << "the release never reached main";
    Value d = dialog();
    ASSERT_TRUE(d.is_object()) << "the release answered the dialog; " << relay_record().dump();
    EXPECT_EQ(deliveries().size(), 1u) << relay_record().dump();
    expect_not_approved();
    expect_still_asking_then_refuse();
}

// A frame of another origin in "main" starts a download every 300 ms, each
// refused. While the dialog waits, the program's notice of them does not
// come over it (it never shows), the dialog takes answers as usual, and the
// notice comes with what it gathered once the dialog is answered.
TEST_F(ApprovalE2E, RefusedDownloadsOfAFrameNeverCoverTheDialog) {
    ASSERT_NO_FATAL_FAILURE(ask("notice"));
    const auto notices = [&] {
        const std::string n = run_capture({VARN_X_HELPER, "count-shown", kNoticeTitle, std::to_string(client.pid)});
        return n.empty() ? -1 : std::stoi(n);
    };
    const auto refusals = [&] {
        std::istringstream in(read_file(dir / "client.err"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("download notice:") != std::string::npos;
        return n;
    };
    run_in("main", "const f = document.createElement('iframe'); f.src = " + js(frame_origin + "/__hostile/downloader") +
                       "; document.body.append(f);");
    // The frame's downloads are refused and told, over and over; the
    // notice never shows meanwhile.
    int most = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            most = std::max(most, notices());
            return refusals() >= 8;
        },
        kStepTimeout))
        << read_file(dir / "client.err");
    EXPECT_EQ(most, 0) << "the notice came over the dialog; " << screen_note("notice-over-dialog");
    EXPECT_EQ(active_title(), kMainTitle);
    // The dialog takes answers, with no notice up.
    ASSERT_EQ(value_of("main", when(kLive, "true")), Value(true)) << "the dialog never took answers";
    EXPECT_EQ(notices(), 0);
    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return deliveries().size() == 2; }, kStepTimeout)) << relay_record().dump();
    EXPECT_EQ(deliveries()[1]["result"]["error"].value("code", ""), "USER_DENIED") << relay_record().dump();
    // Answered: the user is told of the refusals.
    EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout)) << "the refusals were never told";
    expect_not_approved();
}

// Zorlet over the waiting dialog: the dialog says it is covered. A click
// into the dialog moves Zorlet aside and brings "main" forward; the dialog
// then waits for stillness, and takes answers after it. Zorlet comes back
// with the answer.
TEST_F(ApprovalE2E, ACoveredDialogSaysSoAndAClickMovesTheCoverAside) {
    ASSERT_NO_FATAL_FAILURE(ask("covered"));
    // The page's own show_zorlet waits for the answer.
    value_of("zorlet", "await S.invoke('show_zorlet', {}); return true;");
    EXPECT_FALSE(viewable(zorlet_id)) << "a page showed Zorlet over the waiting question";
    zorlet_over_the_dialog();
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
        << "Zorlet did not come up; active: " << active_title();
    // The user drags Zorlet partly off the dialog, to its right.
    const Rect dialog_at = rect_of("");
    const auto [heading_x, heading_y] = spot_of("h3");
    const Rect main_at = geometry(main_id);
    run_capture({"xdotool", "windowmove", zorlet_id, std::to_string(heading_x + 40), std::to_string(main_at.y + 40)});
    ASSERT_TRUE(wait_until([&] { return geometry(zorlet_id).x > heading_x; }, kStepTimeout)) << "Zorlet did not move";
    ASSERT_TRUE(viewable(zorlet_id));
    ASSERT_EQ(value_of("main",
                       when("document.querySelector('dialog[open] [role=status]').textContent === " + js(kWaitCovered),
                            "true")),
              Value(true))
        << "the dialog does not say it is covered: " << dialog().dump() << "; " << screen_note("covered");
    EXPECT_EQ(dialog()["live"], Value::array({false, false}));

    // The user clicks into the dialog, on its heading, left of Zorlet.
    run_capture({"xdotool", "mousemove", std::to_string(dialog_at.x + 30), std::to_string(heading_y), "click", "1"});
    ASSERT_NO_FATAL_FAILURE(wait_stepped_aside());
    // Then the wait for stillness, as usual, and the dialog takes answers.
    Value line = value_of(
        "main", when("document.querySelector('dialog[open] [role=status]').textContent !== " + js(kWaitCovered),
                     "document.querySelector('dialog[open] [role=status]').textContent"));
    EXPECT_TRUE(line == Value(kWaitStill) || line == Value("")) << line.dump();
    ASSERT_EQ(value_of("main", when(kLive, "true")), Value(true)) << "the dialog never took answers";
    EXPECT_EQ(dialog().value("line", "?"), "");
    EXPECT_EQ(dialog().value("focused", ""), "拒绝");
    EXPECT_FALSE(viewable(zorlet_id));
    const auto [deny_x, deny_y] = spot_of("button");
    run_capture({"xdotool", "mousemove", std::to_string(deny_x), std::to_string(deny_y), "click", "1"});
    ASSERT_TRUE(wait_until([&] { return deliveries().size() == 2; }, kStepTimeout)) << relay_record().dump();
    EXPECT_EQ(deliveries()[1]["result"]["error"].value("code", ""), "USER_DENIED") << relay_record().dump();
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
    expect_not_approved();
}

}  // namespace
