// Zorlet, which stays above every window, and the questions of the
// workspace, as a user meets them on the demo: a second task started while an
// approval waits (what Zorlet says, and whose question the dialog is), a
// question pending when the program closed, a sign-out while one waits, the
// workspace's alert in front of Zorlet, Zorlet back where the user put it
// once a question is answered, and Ctrl+Shift+Space pressed while Zorlet
// stands aside. The fake service runs its demo pages and agent; the windows
// are read from the window manager and driven with the real keyboard.
#include "e2e/client_fixture.hpp"

#include <cstdlib>
#include <memory>
#include <set>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 60s;
const char* const kApprovalTitle = "TARVO 请求执行本机操作";
const char* const kRunGoal = "在文件夹里运行一条命令";
const char* const kQuestionOfTask = "所属任务：";
const char* const kWaitsBehindApproval = "等待另一个任务的批准";
const char* const kOpenFolderFailed = "无法打开文件夹：";
const char* const kSignInFirst = "请先在 VARN 工作台登录。";

// Another program the user types in, and the window the question is asked
// in, as the window manager names them.
const char* const kTypistTitle = "另一个程序";

std::string top_title() { return run_capture({VARN_X_HELPER, "top-title"}); }

// Centred on the 1920x1080 test screen, give or take the window frame.
bool centred(const Rect& r) { return std::abs(r.x + r.w / 2 - 960) <= 40 && std::abs(r.y + r.h / 2 - 540) <= 40; }

class ZorletE2E : public ClientFixture {
protected:
    ZorletE2E() : ClientFixture("zorlet", kStepTimeout) {}

    fs::path granted;
    std::string main_id, zorlet_id;

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        granted = dir / "my folder";
        fs::create_directories(granted);
        write_file(granted / "notes.txt", "演示笔记");
        grant_folders({granted});
        // No program to open folders with: the system's data folders lend
        // only what GTK itself needs, and no application.
        fs::create_directories(dir / "share");
        for (const char* part : {"glib-2.0", "mime", "icons", "themes"}) {
            std::error_code ec;
            fs::create_directory_symlink(fs::path("/usr/share") / part, dir / "share" / part, ec);
        }
        start_service({"--demo"});
    }

    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        env["XDG_DATA_DIRS"] = (dir / "share").string();
        return env;
    }

    void start_and_sign_in() {
        ASSERT_NO_FATAL_FAILURE(start_demo_signed_in());
        main_id = window_of("main", client.pid);
        zorlet_id = window_of("zorlet", client.pid);
    }

    // Zorlet up with the focus, through the workspace's 打开 Zorlet button.
    void open_zorlet() {
        value_of("main", "document.querySelector('[data-open-zorlet]').click(); return true;");
        ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
            << "Zorlet did not come up with the focus; active: " << active_title();
    }

    // Moves and sizes Zorlet as a user does, and waits until the window
    // manager has put it there and it stays.
    Rect place_zorlet(int x, int y, int w, int h) {
        run_capture({"xdotool", "windowsize", zorlet_id, std::to_string(w), std::to_string(h)});
        run_capture({"xdotool", "windowmove", zorlet_id, std::to_string(x), std::to_string(y)});
        const Settled now = settled_geometry(zorlet_id, kStepTimeout,
                                             [&](const Rect& r) { return r.w == w && r.h == h && !centred(r); });
        EXPECT_TRUE(now.settled) << "Zorlet stayed at " << describe(now.place);
        return now.place;
    }

    void start_task(const std::string& goal) {
        value_of("zorlet", "document.getElementById('goal').value = " + js(goal) +
                               "; document.getElementById('start').click(); return true;");
    }

    // The id of the task Zorlet lists last (the one started last), once it
    // is not `other`.
    std::string shown_task(const std::string& other = "") {
        const std::string last = "[...document.querySelectorAll('[data-task] .task-id')].at(-1)";
        Value id = value_of("zorlet", when(last + " && " + last + ".textContent.startsWith('任务 ') && " + last +
                                               ".textContent !== " + js("任务 " + other),
                                           last + ".textContent.slice(3)"));
        return id.is_string() ? id.get<std::string>() : "";
    }

    // Starts a task that runs a command and waits until the workspace asks
    // about it; its id.
    std::string start_task_that_asks() {
        start_task(kRunGoal);
        const std::string task = shown_task();
        EXPECT_FALSE(task.empty()) << "Zorlet never listed the task";
        if (!task.empty()) {
            EXPECT_FALSE(approval_of(task).empty()) << "the question was never asked";
        }
        return task;
    }

    // A JS expression: the section in which Zorlet shows the task `id`.
    static std::string task_section(const std::string& id) {
        return "[...document.querySelectorAll('[data-task]')].find(s => s.getAttribute('data-task') === " + js(id) +
               ")";
    }

    // The text of the approval dialog open in the workspace, once it asks
    // about the task `task`.
    std::string approval_of(const std::string& task) {
        Value text = value_of(
            "main",
            when("[...document.querySelectorAll('dialog[open]')].some(d => d.querySelector('h3') && "
                 "d.querySelector('h3').textContent === " +
                     js(kApprovalTitle) + " && d.textContent.includes(" + js(kQuestionOfTask + task) + "))",
                 "[...document.querySelectorAll('dialog[open]')].find(d => d.querySelector('h3')).textContent"));
        return text.is_string() ? text.get<std::string>() : "";
    }

    // Clicks `button` of the open approval once it takes answers.
    void decide(const std::string& button) {
        Value done = value_of("main", when("[...document.querySelectorAll('dialog[open] button')].find(b => "
                                           "b.textContent === " +
                                               js(button) + " && b.getAttribute('aria-disabled') === 'false')",
                                           "([...document.querySelectorAll('dialog[open] button')].find(b => "
                                           "b.textContent === " +
                                               js(button) + ").click(), true)"));
        ASSERT_EQ(done, Value(true)) << "the approval never took an answer";
    }

    // How the Zorlet page ends the task `id`.
    std::string task_end(const std::string& id) {
        const std::string end = "(" + task_section(id) + " || document).querySelector('[data-task-end]')";
        Value status = value_of(
            "zorlet", when(end + " && ['completed', 'failed'].includes(" + end + ".getAttribute('data-status'))",
                           end + ".getAttribute('data-status')"));
        return status.is_string() ? status.get<std::string>() : "";
    }

    // The dialog window a page's alert opens, once it is up; empty if none.
    std::string page_dialog() {
        std::string id;
        wait_until(
            [&] {
                id = run_capture({VARN_X_HELPER, "find", "page-dialog", std::to_string(client.pid)});
                id = id.substr(0, id.find('\n'));
                return !id.empty() && viewable(id);
            },
            kStepTimeout);
        return !id.empty() && viewable(id) ? id : "";
    }

    // Answers the dialog with Return, given the keyboard first.
    void answer_dialog(const std::string& id) {
        run_capture({"xdotool", "windowactivate", "--sync", id});
        ASSERT_TRUE(wait_until(
            [&] {
                return run_capture({VARN_X_HELPER, "has-focus", id}) == "1";
            },
            kStepTimeout))
            << "the dialog did not take the keyboard";
        keys("Return");
        ASSERT_TRUE(wait_until([&] { return !viewable(id); }, kStepTimeout)) << "the dialog stayed";
    }

    // Another program with a window of its own, which counts the keys it
    // gets (x_helper typist); stopped when the test ends.
    struct Typist {
        Child child;
        std::string id;
        fs::path out;
        std::size_t typed = 0;  // letters typed into it so far
        ~Typist() {
            child.close_stdin();
            child.stop();
        }
        std::size_t got() const { return line_count(out) - 1; }
    };
    std::unique_ptr<Typist> start_typist() {
        auto t = std::make_unique<Typist>();
        t->out = dir / "typist.out";
        t->child = Child::spawn({VARN_X_HELPER, "typist", kTypistTitle}, {}, t->out, dir / "typist.err", true);
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string out = read_file(t->out);
                if (!out.starts_with("shown ")) return false;
                t->id = out.substr(6, out.find('\n') - 6);
                return true;
            },
            kStepTimeout))
            << "the other program did not come up";
        return t;
    }

    // The user clicks into the other program, which then has the keyboard.
    void turn_to(Typist& t) {
        run_capture({"xdotool", "windowactivate", "--sync", t.id});
        ASSERT_TRUE(wait_until([&] { return active_title() == kTypistTitle; }, kStepTimeout))
            << "the other program did not take the keyboard; active: " << active_title();
    }

    // The user types on in the other program, a few letters at a time,
    // until `done` holds and a little longer (what the program does next
    // comes while the keys come). Between the letters, no window but the
    // other program may have the keyboard; each that did is named in the
    // failure. Every letter must reach the other program.
    void type_until(Typist& t, const std::function<bool()>& done, const std::string& what) {
        const std::string letters = "abcdefghij";
        std::set<std::string> active_seen;
        int after = -1;
        const auto end = std::chrono::steady_clock::now() + 3 * kStepTimeout;
        while (after != 0 && std::chrono::steady_clock::now() < end) {
            run_capture({"xdotool", "type", "--delay", "40", letters});
            t.typed += letters.size();
            const std::string active = active_title();
            if (active != kTypistTitle) active_seen.insert(active);
            if (after < 0 && done()) after = 2;
            if (after > 0) --after;
        }
        EXPECT_EQ(after, 0) << "typing, the program never came to: " << what << "; " << screen_note("never-came");
        EXPECT_TRUE(wait_until([&] { return t.got() >= t.typed; }, 10s))
            << "of " << t.typed << " letters the other program got " << t.got() << " (" << what
            << "); the rest went to the program";
        EXPECT_TRUE(active_seen.empty()) << "while the user typed elsewhere (" << what
                                         << "), the keyboard was in: " << [&] {
                                                std::string names;
                                                for (const auto& n : active_seen) names += "\"" + n + "\" ";
                                                return names;
                                            }();
    }

    // Whether the workspace's approval is open, asking about `task`.
    bool asking_about(const std::string& task) {
        Value open =
            value_of("main",
                     "return [...document.querySelectorAll('dialog[open]')].some(d => d.querySelector('h3') "
                     "&& d.querySelector('h3').textContent === " +
                         js(kApprovalTitle) + " && d.textContent.includes(" + js(kQuestionOfTask + task) + "));");
        return open == Value(true);
    }

    // Zorlet's place once it has come back and settled.
    Rect settled_zorlet() {
        return settled_geometry(zorlet_id, kStepTimeout, [&](const Rect&) { return viewable(zorlet_id); }).place;
    }
};

// A second task started in Zorlet while the first one's approval waits: the
// banner stays and names the waiting task, the second task's call says that
// it waits for that approval (not for the desktop to take it), and each
// question names its own task, so the second one, which reads the same
// otherwise, is not taken for the first asked again.
TEST_F(ZorletE2E, ASecondTaskWhileAnApprovalWaitsSaysWhatItWaitsFor) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    start_task(kRunGoal);
    const std::string first = shown_task();
    ASSERT_FALSE(first.empty());
    const std::string asked_first = approval_of(first);
    ASSERT_FALSE(asked_first.empty()) << "no approval names the first task";
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not step aside";

    // The user brings Zorlet back with the shortcut and starts another task.
    keys("ctrl+shift+space");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "the shortcut did not show Zorlet";
    start_task(kRunGoal);
    const std::string second = shown_task(first);
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first);
    const std::string second_call = "(" + task_section(second) + " || document).querySelector('.call')";
    Value shown = value_of(
        "zorlet", when(second_call + " && " + second_call + ".textContent.includes(" + js(kWaitsBehindApproval) + ")",
                       "({call: " + second_call + R"(.textContent,
                banner: !document.getElementById('approval-needed').hidden,
                whose: document.getElementById('approval-task').textContent,
                first: !!)" +
                           task_section(first) + "})"));
    ASSERT_TRUE(shown.is_object()) << "the second task's call does not say what it waits for: "
                                   << value_of("zorlet", "return document.getElementById('tasks').textContent;").dump();
    EXPECT_NE(shown.value("call", "").find(first), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.value("call", "").find("等待本机领取"), std::string::npos) << shown.dump();
    EXPECT_TRUE(shown.value("banner", false)) << "the banner went with the new task: " << shown.dump();
    EXPECT_NE(shown.value("whose", "").find(first), std::string::npos) << shown.dump();
    EXPECT_TRUE(shown.value("first", false)) << "the second task hides the first: " << shown.dump();

    // To the approval with the banner's button; the first task's answer.
    value_of("zorlet", "document.getElementById('to-approval').click(); return true;");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not step aside";
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));

    // Then the second task asks, as itself.
    const std::string asked_second = approval_of(second);
    ASSERT_FALSE(asked_second.empty()) << "no approval names the second task";
    EXPECT_EQ(asked_second.find(kQuestionOfTask + first), std::string::npos) << asked_second;
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    // Each task's result reaches Zorlet, the first one's too.
    EXPECT_EQ(task_end(second), "completed");
    EXPECT_EQ(task_end(first), "completed");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
}

// The program closed while its question waited, as a user may close it: at
// the next start the workspace asks that question again, in front, and
// Zorlet lists the task waiting for it; the answer then given runs the
// command once and the task completes.
TEST_F(ZorletE2E, AQuestionPendingWhenTheProgramClosedIsAskedAgainAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    const std::string task = start_task_that_asks();
    ASSERT_FALSE(HasFailure());

    run_capture({VARN_X_HELPER, "close", main_id});
    ASSERT_TRUE(client.wait_exit(kStepTimeout).has_value()) << "the program did not end with its window";
    // The new pages count their snippets afresh.
    const std::size_t main_loads = loads_of("main"), zorlet_loads = loads_of("zorlet");
    forget_snippets();
    client = start_client("again");
    ASSERT_GT(client.pid, 0);
    wait_loaded("main", main_loads);
    wait_loaded("zorlet", zorlet_loads);
    main_id = window_of("main", client.pid);
    zorlet_id = window_of("zorlet", client.pid);

    const std::string asked = approval_of(task);
    ASSERT_FALSE(asked.empty()) << "the question pending at the close was not asked again; "
                                << screen_note("not-asked-again");
    EXPECT_NE(asked.find("shell.run"), std::string::npos) << asked;
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout))
        << "the question is not in front; active: " << active_title();
    Value listed =
        value_of("zorlet", when(task_section(task) + " && !document.getElementById('approval-needed').hidden",
                                "document.getElementById('approval-task').textContent"));
    ASSERT_TRUE(listed.is_string())
        << "Zorlet does not list the waiting task: "
        << value_of("zorlet", "return document.getElementById('tasks').textContent;").dump();
    EXPECT_NE(listed.get<std::string>().find(task), std::string::npos) << listed.dump();

    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    EXPECT_EQ(task_end(task), "completed");
    // The command ran once: one result of it, the one after the answer.
    const Value relay = relay_record();
    std::size_t ran = 0;
    for (const auto& d : relay["deliveries"])
        if (d["result"].value("name", "") == "shell.run" && d["result"].value("success", false)) ++ran;
    EXPECT_EQ(ran, 1u) << relay.dump();
}

// Signing out while a task's question waits clears Zorlet: no task, no
// banner, only the line asking for a sign-in (never an error). Signed in
// again, Zorlet lists the task, the question is asked again, and its answer
// completes the task.
TEST_F(ZorletE2E, ASignOutClearsZorletAndASignInListsTheTaskAgain) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    const std::string task = start_task_that_asks();
    ASSERT_FALSE(HasFailure());

    const std::string look = R"(return {tasks: document.querySelectorAll('[data-task]').length,
        banner: !document.getElementById('approval-needed').hidden,
        line: document.getElementById('message').textContent};)";
    ASSERT_NO_FATAL_FAILURE(run_then_reload("main", "document.getElementById('sign-out').click();"));
    Value out = value_of("zorlet", when("document.getElementById('message').textContent === " + js(kSignInFirst) +
                                            " && !document.querySelector('[data-task]') && "
                                            "document.getElementById('approval-needed').hidden",
                                        "true"));
    EXPECT_EQ(out, Value(true)) << "Zorlet after the sign-out: " << value_of("zorlet", look).dump();

    ASSERT_NO_FATAL_FAILURE(run_then_reload("main", "document.getElementById('demo-sign-in').click();"));
    Value back = value_of(
        "zorlet", when(task_section(task) + " && document.getElementById('message').textContent === ''", "true"));
    EXPECT_EQ(back, Value(true)) << "Zorlet after the sign-in: " << value_of("zorlet", look).dump();
    ASSERT_FALSE(approval_of(task).empty()) << "the question was not asked again after the sign-in";
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    EXPECT_EQ(task_end(task), "completed");
    EXPECT_EQ(value_of("zorlet", "return document.getElementById('message').textContent;"), Value(""));
}

// 打开 on a granted folder that no program can open: the workspace's alert
// comes in front of Zorlet, which steps aside, and with the answer Zorlet is
// back where the user put it, at the size the user gave it.
TEST_F(ZorletE2E, TheWorkspacesAlertComesInFrontOfZorlet) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    // What the alert will say: the open fails.
    Value failed = value_of("main", "try { await S.invoke('open_local_file', {path: " + js(granted.string()) +
                                        "}); return 'opened'; } catch (e) { return String(e); }");
    ASSERT_TRUE(failed.is_string() && failed.get<std::string>().starts_with(kOpenFolderFailed)) << failed.dump();
    // Said in Chinese; the system's own reason (GIO's English) only in the
    // parentheses that close it.
    const std::string said = failed.get<std::string>();
    EXPECT_EQ(said.substr(0, said.find("（")).find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << said;
    EXPECT_TRUE(said.ends_with("）")) << said;

    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    const Rect placed = place_zorlet(500, 240, 700, 560);
    Value clicked = value_of("main", when("[...document.querySelectorAll('.varn-desktop-folder')].find(r => "
                                          "r.querySelector('code').textContent === " +
                                              js(granted.string()) + ")",
                                          "([...document.querySelectorAll('.varn-desktop-folder')].find(r => "
                                          "r.querySelector('code').textContent === " +
                                              js(granted.string()) + ").querySelector('button').click(), true)"));
    ASSERT_EQ(clicked, Value(true)) << "the card lists no 打开 for the granted folder";

    const std::string alert = page_dialog();
    ASSERT_FALSE(alert.empty()) << "no alert came up; " << screen_note("no-alert");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet stayed above the alert";
    EXPECT_TRUE(wait_until(
        [&] {
            return run_capture({VARN_X_HELPER, "has-focus", alert}) == "1";
        },
        kStepTimeout))
        << "the alert does not have the keyboard";
    keys("Return");
    ASSERT_TRUE(wait_until([&] { return !viewable(alert); }, kStepTimeout)) << "Return did not answer the alert";

    const Rect back = settled_zorlet();
    EXPECT_TRUE(viewable(zorlet_id)) << "Zorlet did not come back";
    EXPECT_TRUE(back == placed) << "Zorlet came back at " << describe(back) << ", not where it was, "
                                << describe(placed);
}

// Zorlet's 电脑访问, clicked with the real pointer: the card opens in the
// workspace, which comes in front with the keyboard while Zorlet (always on
// top) steps aside, as for every question; the card once opened behind
// Zorlet. Closing the card brings Zorlet back where the user put it.
TEST_F(ZorletE2E, TheComputerAccessCardComesInFrontOfZorlet) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    const Rect placed = place_zorlet(500, 240, 700, 560);
    // Where a control of a page is on the screen.
    const auto spot = [&](const std::string& who, const std::string& window, const std::string& selector) {
        Value at = value_of(who, when("document.querySelector(" + js(selector) + ")",
                                      "(() => { const r = document.querySelector(" + js(selector) +
                                          ").getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + "
                                          "r.height / 2}; })()"));
        const Rect w = geometry(window);
        if (!at.is_object()) return std::pair<int, int>{-1, -1};
        return std::pair<int, int>{w.x + static_cast<int>(at["x"].get<double>()),
                                   w.y + static_cast<int>(at["y"].get<double>())};
    };
    const auto [entry_x, entry_y] = spot("zorlet", zorlet_id, "[data-desktop-access]");
    ASSERT_GE(entry_x, 0) << "Zorlet has no 电脑访问 button";
    run_capture({"xdotool", "mousemove", std::to_string(entry_x), std::to_string(entry_y), "click", "1"});
    ASSERT_EQ(value_of("main", when("document.querySelector('#varn-desktop-access-dialog[open]')", "true")),
              Value(true))
        << "the card did not open in the workspace";
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id) && active_title() == kMainTitle; }, kStepTimeout))
        << "the workspace is not in front with Zorlet aside; active: " << active_title() << "; "
        << screen_note("card-behind-zorlet");

    // The user closes the card with its 关闭 button.
    const auto [close_x, close_y] = spot("main", main_id, "#varn-desktop-access-dialog .varn-desktop-access-close");
    ASSERT_GE(close_x, 0);
    run_capture({"xdotool", "mousemove", std::to_string(close_x), std::to_string(close_y), "click", "1"});
    EXPECT_EQ(value_of("main", when("!document.querySelector('#varn-desktop-access-dialog')", "true")), Value(true))
        << "the card did not close";
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
    const Rect back = settled_zorlet();
    EXPECT_TRUE(back == placed) << "Zorlet came back at " << describe(back) << ", not where it was, "
                                << describe(placed);
}

// Zorlet shown by Ctrl+Shift+Space, the first time and again after the user
// clicked elsewhere in it: what the user types lands in the goal field (it
// once went nowhere, and Tab, Tab then reached 截图, where a space started a
// capture), and Enter starts the task.
TEST_F(ZorletE2E, ZorletShownByTheShortcutHasTheKeyboardInItsGoalField) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    const std::string goal = "return document.getElementById('goal').value;";
    for (const char* round : {"first", "again"}) {
        SCOPED_TRACE(round);
        keys("ctrl+shift+space");
        ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
            << "the shortcut did not show Zorlet with the focus; active: " << active_title();
        value_of("zorlet", "document.getElementById('goal').value = ''; return true;");
        run_capture({"xdotool", "type", "--delay", "60", "ls"});
        EXPECT_EQ(value_of("zorlet", when("document.getElementById('goal').value === 'ls'", "true")), Value(true))
            << "the typing went elsewhere: goal " << value_of("zorlet", goal).dump() << ", focus on "
            << value_of("zorlet", "return document.activeElement && document.activeElement.id;").dump();
        // The user moves the focus elsewhere in the page, then hides Zorlet.
        value_of("zorlet", "document.getElementById('shot').focus(); return true;");
        keys("ctrl+shift+space");
        ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "the shortcut did not hide it";
    }
    keys("ctrl+shift+space");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout));
    value_of("zorlet", "document.getElementById('goal').value = ''; return true;");
    run_capture({"xdotool", "type", "--delay", "60", "ls"});
    keys("Return");
    EXPECT_FALSE(shown_task().empty()) << "Enter in the goal field started no task";
}

// Zorlet steps aside for the approval and comes back where the user put it.
TEST_F(ZorletE2E, ZorletComesBackWhereItWasAfterAnApproval) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    const Rect placed = place_zorlet(460, 200, 720, 600);
    start_task(kRunGoal);
    const std::string task = shown_task();
    ASSERT_FALSE(approval_of(task).empty());
    ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not step aside";
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    EXPECT_EQ(task_end(task), "completed");
    const Rect back = settled_zorlet();
    EXPECT_TRUE(viewable(zorlet_id)) << "Zorlet did not come back";
    EXPECT_TRUE(back == placed) << "Zorlet came back at " << describe(back) << ", not where it was, "
                                << describe(placed);
}

// Ctrl+Shift+Space while Zorlet stands aside for the workspace's alert is the
// user's word on Zorlet: it shows Zorlet at once, centred as the shortcut
// always does, and the alert's answer leaves it so (not moved back, not
// hidden again).
TEST_F(ZorletE2E, TheShortcutWhileZorletStandsAsideForAnAlertHasTheLastWord) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    place_zorlet(40, 30, 700, 560);
    run_in("main", "alert('提示');");
    const std::string alert = page_dialog();
    ASSERT_FALSE(alert.empty()) << "no alert came up";
    ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not step aside";

    keys("ctrl+shift+space");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
        << "the shortcut did not bring Zorlet";
    Rect shown;
    EXPECT_TRUE(wait_until([&] { return centred(shown = geometry(zorlet_id)); }, kStepTimeout))
        << "the shortcut did not centre Zorlet: " << describe(shown);

    ASSERT_NO_FATAL_FAILURE(answer_dialog(alert));
    // A round trip through the workspace's page: the program has done what
    // the answer makes it do.
    value_of("main", "return true;");
    const Rect after = settled_zorlet();
    EXPECT_TRUE(viewable(zorlet_id)) << "the answer hid Zorlet again";
    EXPECT_TRUE(after == shown) << "the answer moved Zorlet from " << describe(shown) << " to " << describe(after);
}

// Ctrl+Shift+Space while Zorlet stands aside for an approval shows it with
// its banner; pressed again it hides it. Whichever the user did, Zorlet
// comes back once the approval has its answer: one end, whatever the
// shortcut did between.
TEST_F(ZorletE2E, TheShortcutWhileZorletStandsAsideForAnApprovalEndsTheSameWay) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    start_task(kRunGoal);
    const std::string task = shown_task();
    ASSERT_FALSE(approval_of(task).empty());
    ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not step aside";

    keys("ctrl+shift+space");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "the shortcut did not show Zorlet";
    EXPECT_EQ(value_of("zorlet", when("!document.getElementById('approval-needed').hidden", "true")), Value(true))
        << "Zorlet came back without its banner";
    keys("ctrl+shift+space");
    ASSERT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "the shortcut did not hide Zorlet";

    // The user turns to the workspace and answers.
    run_capture({"xdotool", "windowactivate", "--sync", main_id});
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout))
        << "Zorlet stayed hidden after the approval";
    EXPECT_EQ(task_end(task), "completed");
}

// The user starts a task in Zorlet, clicks into another program and types
// there. When the task's question comes, the workspace comes above that
// program to wait there, and Zorlet steps aside only then; the keyboard
// stays where the user types: every letter reaches the other program, and
// no window of ours takes the keyboard. The user answers in the workspace
// and goes back to typing; the next question (a second task's, waiting
// behind the first) comes the same way, and so does Zorlet's return once
// that question ends (the user signs out in another tab of the service).
TEST_F(ZorletE2E, AQuestionWaitsAboveTheProgramTheUserTypesIn) {
    auto typist = start_typist();
    ASSERT_FALSE(typist->id.empty());
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());

    start_task(kRunGoal);
    const std::string first = shown_task();
    ASSERT_FALSE(first.empty());
    start_task(kRunGoal);
    const std::string second = shown_task(first);
    ASSERT_FALSE(second.empty());
    ASSERT_NO_FATAL_FAILURE(turn_to(*typist));
    // Zorlet stays until the question shows.
    bool zorlet_went_early = false;
    ASSERT_NO_FATAL_FAILURE(type_until(
        *typist,
        [&] {
            const bool zorlet = viewable(zorlet_id);
            const bool asked = asking_about(first);
            if (!asked && !zorlet) zorlet_went_early = true;
            return asked;
        },
        "the first question"));
    EXPECT_FALSE(zorlet_went_early) << "Zorlet stepped aside before the question showed";
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id) && top_title() == kMainTitle; }, kStepTimeout))
        << "the question does not wait above the other program; in front: " << top_title() << "; "
        << screen_note("question-not-above");

    // The user turns to the question and allows it; Zorlet comes back.
    run_capture({"xdotool", "windowactivate", "--sync", main_id});
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
    EXPECT_EQ(task_end(first), "completed");

    // Back to typing: the second task asks meanwhile.
    ASSERT_NO_FATAL_FAILURE(turn_to(*typist));
    ASSERT_NO_FATAL_FAILURE(type_until(
        *typist, [&] { return asking_about(second); }, "the next question"));
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id) && top_title() == kMainTitle; }, kStepTimeout))
        << "the next question does not wait above the other program; in front: " << top_title();

    // Signed out elsewhere: the question goes, and Zorlet comes back above
    // the other program, without the keyboard.
    value_of("main",
             "sessionStorage.removeItem('qox_access_token'); localStorage.removeItem('qox_access_token'); "
             "return true;");
    ASSERT_NO_FATAL_FAILURE(type_until(
        *typist, [&] { return !asking_about(second) && viewable(zorlet_id); }, "Zorlet's return"));
}

// A question that comes while the folder chooser is open waits behind it;
// when the chooser closes, the question comes forward (with the keyboard,
// which the chooser had), and Zorlet stays aside until it has its answer,
// instead of coming back over it.
TEST_F(ZorletE2E, AQuestionThatCameWhileTheChooserWasOpenComesForwardWhenItCloses) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    ASSERT_NO_FATAL_FAILURE(open_zorlet());
    // The card on the workspace's page: the user clicks into the workspace
    // (Zorlet stays above it) and on ＋ 授权文件夹.
    run_capture({"xdotool", "windowactivate", "--sync", main_id});
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    ASSERT_TRUE(viewable(zorlet_id));
    value_of("main", when("document.querySelector('[data-desktop-add-folder]')",
                          "(document.querySelector('[data-desktop-add-folder]').click(), true)"));
    std::string chooser;
    ASSERT_TRUE(wait_until(
        [&] {
            chooser = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^选择要授权的文件夹$"});
            chooser = chooser.substr(0, chooser.find('\n'));
            return !chooser.empty() && active_title() == "选择要授权的文件夹";
        },
        kStepTimeout))
        << "no folder chooser with the keyboard; active: " << active_title();
    EXPECT_FALSE(viewable(zorlet_id)) << "Zorlet stayed above the chooser";

    // Meanwhile a task started in Zorlet asks.
    start_task(kRunGoal);
    const std::string task = shown_task();
    ASSERT_FALSE(task.empty());
    ASSERT_FALSE(approval_of(task).empty()) << "the question was never asked";
    EXPECT_EQ(active_title(), "选择要授权的文件夹") << "the question took the keyboard from the open chooser";

    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return !viewable(chooser); }, kStepTimeout)) << "Escape did not close the chooser";
    // The question comes forward and takes answers (the workspace in view,
    // covered by nothing): Zorlet never came back over it meanwhile.
    bool zorlet_back = false;
    Value live;
    ASSERT_TRUE(wait_until(
        [&] {
            zorlet_back = zorlet_back || viewable(zorlet_id);
            live = value_of("main",
                            "return [...document.querySelectorAll('dialog[open] button')].some(b => "
                            "b.textContent === '允许本次' && b.getAttribute('aria-disabled') === 'false');");
            return live == Value(true) || zorlet_back;
        },
        kStepTimeout))
        << "the question never came forward; active: " << active_title() << "; " << screen_note("question-behind");
    EXPECT_FALSE(zorlet_back) << "Zorlet came back over the waiting question; " << screen_note("zorlet-over-question");
    EXPECT_EQ(active_title(), kMainTitle);
    ASSERT_NO_FATAL_FAILURE(decide("允许本次"));
    EXPECT_EQ(task_end(task), "completed");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
}

}  // namespace
