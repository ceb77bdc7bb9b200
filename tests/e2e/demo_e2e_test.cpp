// The demo's road through the real client, as a new user takes it: sign in
// on the workspace page, grant a folder in the computer-access card through
// the real folder chooser, start a task from Zorlet, decide on its command
// in the approval dialog, and read each call's result and the task's end on
// the Zorlet page. The fake service runs its demo pages and scripted agent,
// which hands the worker its calls over the relay.
#include "e2e/client_fixture.hpp"

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 60s;
const char* const kFileText = "演示笔记 demo note";
const char* const kChooserTitle = "选择要授权的文件夹";

class DemoE2E : public ClientFixture {
protected:
    DemoE2E() : ClientFixture("demo", kStepTimeout) {}

    fs::path granted;
    fs::path home;  // the client's home folder
    bool hold_command = false;

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        // With a folder inside while it is chosen: the chooser must not
        // complete a typed path into it.
        granted = dir / "my folder";
        fs::create_directories(granted / "sub");
        home = dir / "home";
        fs::create_directories(home);
        start_service({"--demo"});
    }

    // As the demo runs it: with the accessibility bridge, under which GTK's
    // chooser once complained on standard error. With `hold_command`, the
    // command's `ls` (found on the search path) waits for the test's word.
    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        env.erase("NO_AT_BRIDGE");
        env["HOME"] = home.string();
        if (hold_command) {
            const char* path = std::getenv("PATH");
            env["PATH"] = (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        }
        return env;
    }

    // An `ls` that says it started, then runs once the test releases it.
    void make_held_ls() {
        hold_command = true;
        fs::create_directories(dir / "bin");
        write_file(dir / "bin" / "ls",
                   "#!/bin/sh\n: > '" + (dir / "ls-started").string() + "'\nn=0\nwhile [ ! -e '" +
                       (dir / "ls-release").string() +
                       "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\nexec /bin/ls \"$@\"\n");
        fs::permissions(dir / "bin" / "ls", fs::perms::owner_all);
    }

    // The demo sign-in stores the account and reloads the page.
    void sign_in() {
        ASSERT_NO_FATAL_FAILURE(demo_sign_in());
        Value account = value_of("main", when("document.getElementById('account').className === 'ok'",
                                              "document.getElementById('account').textContent"));
        ASSERT_TRUE(account.is_string()) << "the page shows no account";
        EXPECT_NE(account.get<std::string>().find("已登录"), std::string::npos) << account.dump();
    }

    // The client's folder chooser (GTK's own dialog), once it is mapped and
    // holds the keyboard focus, so keys typed now reach it; empty if none
    // does within the step time.
    std::string focused_chooser() {
        std::string id;
        wait_until(
            [&] {
                id = run_capture({VARN_X_HELPER, "find", "GtkFileChooserDialog", std::to_string(client.pid)});
                id = id.substr(0, id.find('\n'));
                return !id.empty() && viewable(id) && run_capture({VARN_X_HELPER, "has-focus", id}) == "1";
            },
            kStepTimeout);
        return !id.empty() && viewable(id) && run_capture({VARN_X_HELPER, "has-focus", id}) == "1" ? id : "";
    }

    // The card's "＋ 授权文件夹", and `typed` typed into the real chooser's
    // location entry (Ctrl+L) and chosen with Return, as a user does: the
    // folder `expected` is then granted. Keys reach the focused chooser in
    // order; a step that did not take leaves it open, and the keys are typed
    // once more.
    void grant_typed(const std::string& typed, const fs::path& expected) {
        value_of("main", when("document.querySelector('[data-desktop-add-folder]')",
                              "(document.querySelector('[data-desktop-add-folder]').click(), true)"));
        std::string chooser = focused_chooser();
        ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus; " << screen_note("no-chooser");
        EXPECT_EQ(active_title(), kChooserTitle);
        for (int attempt = 1;; ++attempt) {
            keys("ctrl+l");
            keys("ctrl+a");
            run_capture({"xdotool", "type", "--delay", "20", typed});
            keys("Return");
            if (wait_until([&] { return !viewable(chooser); }, 10s)) break;
            ASSERT_LT(attempt, 3) << "the chooser stayed open after " << typed << " was typed " << attempt << " times; "
                                  << screen_note("chooser-open");
            ASSERT_FALSE((chooser = focused_chooser()).empty())
                << "the chooser lost the focus; " << screen_note("chooser-unfocused");
        }
        Value listed = value_of("main", when("[...document.querySelectorAll('.varn-desktop-folder code')]"
                                             ".some(c => c.textContent === " +
                                                 js(expected.string()) + ")",
                                             "true"));
        ASSERT_EQ(listed, Value(true)) << "the card does not list " << expected << ", but "
                                       << value_of("main",
                                                   "return [...document.querySelectorAll("
                                                   "'.varn-desktop-folder code')].map(c => c.textContent);")
                                              .dump()
                                       << "; " << screen_note("card");
    }

    void grant_folder() { grant_typed(granted.string(), granted); }

    // The client started, the user signed in and the folder granted.
    void start_signed_in_with_folder() {
        client = start_client();
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        wait_loaded("zorlet");
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_NO_FATAL_FAILURE(grant_folder());
        // What the task finds in the folder.
        write_file(granted / "notes.txt", kFileText);
    }

    // Zorlet shown, its goal field clicked and a goal picked from the field's
    // suggestions with the pointer, as a user does: the list opens from its
    // indicator at the field's right end, and its first entry is clicked.
    void pick_first_suggestion() {
        value_of("main", "document.querySelector('[data-open-zorlet]').click(); return true;");
        const std::string zorlet = window_of("zorlet", client.pid);
        ASSERT_FALSE(zorlet.empty());
        ASSERT_TRUE(wait_until([&] { return viewable(zorlet); }, kStepTimeout));
        Value box = value_of("zorlet",
                             "const r = document.getElementById('goal').getBoundingClientRect(); "
                             "return [r.x, r.y, r.width, r.height];");
        ASSERT_TRUE(box.is_array() && box.size() == 4) << box.dump();
        const int x = static_cast<int>(box[0].get<double>()), y = static_cast<int>(box[1].get<double>());
        const int w = static_cast<int>(box[2].get<double>()), h = static_cast<int>(box[3].get<double>());
        auto click_at = [&](int px, int py) {
            run_capture(
                {"xdotool", "mousemove", "--window", zorlet, std::to_string(px), std::to_string(py), "click", "1"});
        };
        // The list is a window of its own that takes a moment to appear; the
        // pick is tried again until the field holds the suggestion.
        const Value first("列出我授权的文件夹");
        auto popups = [] { return run_capture({VARN_X_HELPER, "popups"}); };
        const std::string before = popups();
        for (int attempt = 0; attempt < 5; ++attempt) {
            click_at(x + 30, y + h / 2);
            click_at(x + w - 10, y + h / 2);
            if (wait_until([&] { return popups() != before; }, 5s)) click_at(x + 40, y + h + 14);
            if (value_of("zorlet", "return document.getElementById('goal').value;") == first) return;
        }
        FAIL() << "no suggestion could be picked";
    }

    void start_task(const std::string& goal) {
        value_of("main", "document.querySelector('[data-open-zorlet]').click(); return true;");
        value_of("zorlet", "document.getElementById('goal').value = " + js(goal) +
                               "; document.getElementById('start').click(); return true;");
    }

    // The approval dialog in the workspace: its text, after clicking `button`
    // once the dialog takes answers.
    std::string decide(const std::string& button) {
        Value text = value_of("main", when("[...document.querySelectorAll('dialog[open] button')].find(b => "
                                           "b.textContent === " +
                                               js(button) + " && b.getAttribute('aria-disabled') === 'false')",
                                           "(() => { const b = [...document.querySelectorAll('dialog[open] button')]"
                                           ".find(b => b.textContent === " +
                                               js(button) +
                                               "); const t = b.closest('dialog').textContent; b.click(); return t; "
                                               "})()"));
        return text.is_string() ? text.get<std::string>() : "";
    }

    // The Zorlet page once the task (the one started last) has ended: its
    // end, and each call with the result shown for it.
    Value task_end() {
        const std::string end = "[...document.querySelectorAll('[data-task] [data-task-end]')].at(-1)";
        return value_of("zorlet",
                        when(end + " && ['completed', 'failed'].includes(" + end + ".getAttribute('data-status'))",
                             "(e => ({status: e.getAttribute('data-status'), end: e.textContent, "
                             "look: e.className, "
                             "calls: [...e.closest('[data-task]').querySelectorAll('.call')].map(c => ({name: "
                             "c.getAttribute('data-call'), state: c.getAttribute('data-state'), "
                             "text: (c.querySelector('pre') || {}).textContent || ''}))}))(" +
                                 end + ")"));
    }
};

// Sign in, grant, start, allow: each call's result reaches the page, and the
// task ends completed, also in the desktop's own ledger.
TEST_F(DemoE2E, SignInGrantStartApproveAndSeeResults) {
    ASSERT_NO_FATAL_FAILURE(start_signed_in_with_folder());
    start_task("列出我授权的文件夹");

    std::string asked = decide("允许本次");
    EXPECT_NE(asked.find("TARVO 请求执行本机操作"), std::string::npos) << asked;
    EXPECT_NE(asked.find("列出我授权的文件夹"), std::string::npos) << asked;
    EXPECT_NE(asked.find("shell.run"), std::string::npos) << asked;

    Value end = task_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end.value("status", ""), "completed") << end.dump();
    const Value& calls = end["calls"];
    ASSERT_EQ(calls.size(), 3u) << end.dump();
    const char* names[] = {"fs.list", "fs.read", "shell.run"};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(calls[k].value("name", ""), names[k]) << end.dump();
        EXPECT_EQ(calls[k].value("state", ""), "done") << end.dump();
    }
    EXPECT_NE(calls[0].value("text", "").find("notes.txt"), std::string::npos) << end.dump();
    EXPECT_NE(calls[0].value("text", "").find("[目录] sub"), std::string::npos) << end.dump();
    EXPECT_NE(calls[1].value("text", "").find(kFileText), std::string::npos) << end.dump();
    EXPECT_NE(calls[2].value("text", "").find(granted.string()), std::string::npos) << end.dump();  // pwd

    // The relay finished the task; the worker ends it in the ledger too.
    Value status = value_of("main", R"(
      const owner = (await (await fetch('/api/auth/me', {headers: {Authorization: 'Bearer ' +
        localStorage.getItem('qox_access_token')}})).json()).user.id;
      let t;
      await T.until(async () => {
        const tasks = await S.invoke('agent_task_snapshot', {owner});
        t = tasks.find(t => t.goal === '列出我授权的文件夹');
        return t && t.status === 'completed';
      }, 30000, 200);
      return t ? t.status : null;)");
    EXPECT_EQ(status, Value("completed"));
}

// The chooser says what it is for and opens in the home folder, where a
// folder's name alone is enough; a folder typed in full (one with a folder
// inside) is granted as typed. GTK reports no critical fault meanwhile.
TEST_F(DemoE2E, TheFolderChooserOpensAtHomeAndGrantsTheFolderTyped) {
    fs::create_directories(home / "docs" / "inner");
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(grant_typed("docs", home / "docs"));
    ASSERT_NO_FATAL_FAILURE(grant_folder());
    Value grants = value_of("main", "return await S.invoke('list_grants', {});");
    EXPECT_EQ(grants, Value::array({(home / "docs").string(), granted.string()}));
    const std::string said = read_file(dir / "client.err");
    EXPECT_EQ(said.find("Gtk-CRITICAL"), std::string::npos) << said;
}

// A folder typed in the chooser that does not exist (also one whose name
// lost a keystroke on the way) is refused there: the
// chooser stays open and says so, nothing is made on disk and nothing is
// granted. A folder that exists, typed next in the same chooser, is granted.
TEST_F(DemoE2E, TheFolderChooserRefusesATypedFolderThatDoesNotExist) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    ASSERT_NO_FATAL_FAILURE(sign_in());
    fs::create_directories(home / "文档");
    value_of("main", when("document.querySelector('[data-desktop-add-folder]')",
                          "(document.querySelector('[data-desktop-add-folder]').click(), true)"));
    std::string chooser = focused_chooser();
    ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus; " << screen_note("no-chooser");
    // Keys of their own for the characters the keyboard has none for: xdotool
    // would map one anew for each, which the chooser on a loaded X server can
    // read before the new mapping, and a letter of the path is lost.
    ASSERT_EQ(run_capture({VARN_X_HELPER, "map-keys", "文档"}), "mapped");

    struct Typed {
        std::string text;
        fs::path missing;
    };
    const std::vector<Typed> cases = {
        {(home / "nothere").string(), home / "nothere"},
        {(home / "nothere" / "deeper").string(), home / "nothere"},
        {(home / "档").string(), home / "档"},  // 文档 with a keystroke lost
    };
    auto refusals = [&](const fs::path& p) {
        const std::string said = read_file(dir / "client.err");
        const std::string line = "folder chooser: " + p.string() + " does not exist";
        std::size_t n = 0;
        for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) {
        const fs::path asked = c.text;
        const std::size_t before = refusals(asked);
        keys("ctrl+l");
        keys("ctrl+a");
        run_capture({"xdotool", "type", "--delay", "20", c.text});
        keys("Return");
        EXPECT_TRUE(wait_until([&] { return refusals(asked) > before; }, kStepTimeout))
            << c.text << " was not refused; " << read_file(dir / "client.err") << "; " << screen_note("refusal");
        EXPECT_TRUE(viewable(chooser)) << "the chooser closed on " << c.text;
        EXPECT_FALSE(fs::exists(c.missing)) << c.text << " made " << c.missing;
    }
    EXPECT_EQ(value_of("main", "return await S.invoke('list_grants', {});"), Value::array({}));

    // The same chooser still grants a folder that is there.
    keys("ctrl+l");
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", (home / "文档").string()});
    keys("Return");
    EXPECT_TRUE(wait_until([&] { return !viewable(chooser); }, kStepTimeout)) << screen_note("chooser-open");
    Value listed = value_of("main", when("[...document.querySelectorAll('.varn-desktop-folder code')]"
                                         ".some(c => c.textContent === " +
                                             js((home / "文档").string()) + ")",
                                         "true"));
    EXPECT_EQ(listed, Value(true));
    EXPECT_EQ(value_of("main", "return await S.invoke('list_grants', {});"), Value::array({(home / "文档").string()}));
    for (const auto& c : cases) EXPECT_FALSE(fs::exists(c.missing)) << c.missing;
}

// The chooser's line about a typed folder that is not there stays while the
// user is where they typed it, and goes once they move elsewhere in the
// chooser (Alt+Up: to the folder above). GTK reports no critical fault.
TEST_F(DemoE2E, TheChoosersRefusalLineGoesOnceTheUserMovesElsewhere) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    ASSERT_NO_FATAL_FAILURE(sign_in());
    run_in("main", "const picked = await S.invoke('choose_folder', {}); T.report({t: 'chosen', picked});");
    const std::string chooser = focused_chooser();
    ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus; " << screen_note("no-chooser");
    const fs::path missing = home / "nothere";
    auto said = [&](const std::string& line) {
        return read_file(dir / "client.err").find("folder chooser: " + line) != std::string::npos;
    };
    const std::string refused = missing.string() + " does not exist";
    const std::string cleared = "the line about " + missing.string() + " is cleared";
    keys("ctrl+l");
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", missing.string()});
    keys("Return");
    ASSERT_TRUE(wait_until([&] { return said(refused); }, kStepTimeout))
        << "the typed folder was not refused; " << read_file(dir / "client.err");
    EXPECT_FALSE(said(cleared)) << "the line went before the user moved";

    keys("alt+Up");
    EXPECT_TRUE(wait_until([&] { return said(cleared); }, kStepTimeout))
        << "the line stayed after the user moved; " << read_file(dir / "client.err") << "; "
        << screen_note("line-stays");
    keys("Escape");
    EXPECT_TRUE(wait_report("main", "chosen")["picked"].is_null());
    EXPECT_FALSE(fs::exists(missing));
    const std::string err = read_file(dir / "client.err");
    EXPECT_EQ(err.find("Gtk-CRITICAL"), std::string::npos) << err;
}

// The command runs for a while after 允许本次: Zorlet then shows it running
// and no longer asks for the approval given, and shows its result once it
// ends.
TEST_F(DemoE2E, AnApprovedCommandShowsRunningInZorletUntilItsResult) {
    make_held_ls();
    ASSERT_NO_FATAL_FAILURE(start_signed_in_with_folder());
    start_task("在文件夹里运行一条命令");
    decide("允许本次");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ls-started"); }, kStepTimeout))
        << "the approved command did not start";

    Value shown = value_of("zorlet", R"(
      const look = () => {
        const call = [...document.querySelectorAll('.call')].find(c => c.getAttribute('data-call') === 'shell.run');
        return call && {state: call.getAttribute('data-state'), head: call.firstChild.textContent,
                        asking: !document.getElementById('approval-needed').hidden};
      };
      // Until the call is past its approval (a look from before it was
      // leased does not count).
      await T.until(() => { const v = look(); return v && ['running', 'refused', 'done', 'failed'].includes(v.state)
                                                   && !v.asking; }, 20000);
      return look();)");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_FALSE(fs::exists(dir / "ls-release"));
    EXPECT_EQ(shown.value("state", ""), "running") << shown.dump();
    EXPECT_NE(shown.value("head", "").find("正在运行"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.value("asking", true), false) << "Zorlet still asks for the approval: " << shown.dump();

    write_file(dir / "ls-release", "");
    Value end = task_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end.value("status", ""), "completed") << end.dump();
    ASSERT_EQ(end["calls"].size(), 3u) << end.dump();
    EXPECT_EQ(end["calls"][2].value("state", ""), "done") << end.dump();
    EXPECT_NE(end["calls"][2].value("text", "").find("notes.txt"), std::string::npos) << end.dump();
}

// Denied: the command never runs, and the page shows the task ended with
// the refusal the agent got, as the user's choice: the call refused, and the
// end told in the page's plain colour, not a failure's.
TEST_F(DemoE2E, DeniedCommandEndsTheTaskWithTheRefusal) {
    ASSERT_NO_FATAL_FAILURE(start_signed_in_with_folder());
    start_task("在文件夹里运行一条命令");
    decide("拒绝");

    Value end = task_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end.value("status", ""), "failed") << end.dump();
    const Value& calls = end["calls"];
    ASSERT_EQ(calls.size(), 3u) << end.dump();
    EXPECT_EQ(calls[2].value("state", ""), "refused") << end.dump();
    EXPECT_NE(end.value("end", "").find("shell.run"), std::string::npos) << end.dump();
    EXPECT_NE(end.value("end", "").find("你拒绝了"), std::string::npos) << end.dump();
    EXPECT_EQ(end.value("look", ""), "muted") << end.dump();
    EXPECT_EQ(calls[2].value("text", "").find(granted.string()), std::string::npos) << end.dump();
}

// The demo's road with the goal picked from the field's suggestions: the web
// process, which all three windows share, never ends on the way.
TEST_F(DemoE2E, GoalPickedFromTheSuggestionsNeverEndsTheWebProcess) {
    ASSERT_NO_FATAL_FAILURE(start_signed_in_with_folder());
    ASSERT_NO_FATAL_FAILURE(pick_first_suggestion());
    value_of("zorlet", "document.getElementById('start').click(); return true;");
    decide("允许本次");
    Value end = task_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end.value("status", ""), "completed") << end.dump();
    EXPECT_EQ(read_file(dir / "client.err").find("web process ended"), std::string::npos)
        << read_file(dir / "client.err");
}

// A goal typed from the keyboard opens the field's list of suggestions; Enter
// then starts the task with what the field shows (the list once took that
// Enter, and the task did not start), and the field is empty for the next.
TEST_F(DemoE2E, EnterStartsTheTaskWhileTheGoalFieldsSuggestionsAreOpen) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    ASSERT_NO_FATAL_FAILURE(sign_in());
    value_of("main", "document.querySelector('[data-open-zorlet]').click(); return true;");
    const std::string zorlet = window_of("zorlet", client.pid);
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet) && active_title() == kZorletTitle; }, kStepTimeout))
        << "Zorlet did not come up with the keyboard; active: " << active_title();
    ASSERT_EQ(value_of("zorlet", when("document.activeElement === document.getElementById('goal')", "true")),
              Value(true))
        << "the keyboard is not in the goal field";
    auto popups = [] { return run_capture({VARN_X_HELPER, "popups"}); };
    const std::string before = popups();
    // xdotool types a character the keyboard has no key for through a key
    // it maps anew, which the program on a loaded X server can read before
    // the new mapping and so type nothing: the character gets a key first.
    ASSERT_EQ(run_capture({VARN_X_HELPER, "map-keys", "列"}), "mapped");
    run_capture({"xdotool", "type", "列"});
    ASSERT_TRUE(wait_until([&] { return popups() != before; }, kStepTimeout))
        << "the field's suggestions did not open; " << screen_note("no-suggestions");
    ASSERT_EQ(value_of("zorlet", "return document.getElementById('goal').value;"), Value("列"));
    keys("Return");
    Value started = value_of("zorlet", when("document.querySelector('[data-task] .task-goal')",
                                            "({goal: document.querySelector('[data-task] .task-goal').textContent, "
                                            "field: document.getElementById('goal').value})"));
    ASSERT_TRUE(started.is_object()) << "Enter did not start the task; " << screen_note("not-started");
    EXPECT_EQ(started.value("goal", ""), "目标：列") << started.dump();
    EXPECT_EQ(value_of("zorlet", when("document.getElementById('goal').value === ''", "true")), Value(true))
        << "the field keeps the goal: " << started.dump();
}

}  // namespace
