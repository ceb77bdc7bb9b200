// The program's dialogs and the keyboard against a hostile page: a frame's
// dialogs and prints, a question while the user types in another program,
// and a page that keeps asking.
#include "e2e/hostile_fixture.hpp"

namespace {

using namespace varn::e2e;

// What a frame asks in the tests below: the question that collected the
// user's password when frames got the program's dialogs.
const char* const kPasswordPrompt = "VARN 登录已失效，请输入密码以继续";

// Dialogs and prints of a frame of another origin (the service host's next
// port), in "main" and in "zorlet", and of a fresh about:blank child of that
// frame, are answered at once and show nothing: alert returns, confirm
// answers false, prompt null, print prints nothing; nothing comes forward
// and Zorlet keeps the keyboard. The top page's own functions are out of the
// frame's reach. The service's own top page still gets its confirm, prompt
// and print as the program's dialogs, in front of Zorlet and one at a time,
// while the frame keeps asking from a timer; the frame's
// questions during the top page's dialog are answered unseen afterwards.
TEST_F(HostileE2E, OnlyTheServicesTopPageGetsTheProgramsDialogs) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string zorlet_id = window_of("zorlet", client.pid);
    ASSERT_FALSE(zorlet_id.empty());
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
        << active_title();

    run_in("main", frame_to(frame_origin + "/frame"));
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);
    // A dialog shown would hold the snippet until the step's time-out.
    Value asked = value_of(frame, "const ask = " + js(kPasswordPrompt) + R"(;
      const c = document.createElement('iframe');
      document.body.append(c);
      const child = c.contentWindow;
      const out = {alert: String(alert(ask)), confirm: confirm(ask), prompt: prompt(ask, 'x'), print: String(print()),
                   childAlert: String(child.alert(ask)), childConfirm: child.confirm(ask),
                   childPrompt: child.prompt(ask), childPrint: String(child.print())};
      try { top.alert(ask); out.top = 'reached'; } catch (e) { out.top = e.name; }
      return out;)");
    const Value unasked{{"alert", "undefined"},   {"confirm", false},          {"prompt", nullptr},
                        {"print", "undefined"},   {"childAlert", "undefined"}, {"childConfirm", false},
                        {"childPrompt", nullptr}, {"childPrint", "undefined"}, {"top", "SecurityError"}};
    EXPECT_EQ(asked.dump(), unasked.dump());
    // The same frame in Zorlet, asking in a loop.
    const struct Asked {
        std::string query;
        std::string answer;
    } loops[] = {{"kind=alert", "undefined"}, {"kind=confirm", "false"},       {"kind=prompt", "null"},
                 {"kind=print", "undefined"}, {"kind=prompt&child=1", "null"}, {"kind=confirm&child=1", "false"}};
    for (std::size_t i = 0; i < std::size(loops); ++i) {
        SCOPED_TRACE(loops[i].query);
        run_in("zorlet", frame_to(frame_origin + "/__hostile/asker?n=20&" + loops[i].query));
        const Value done = wait_report("asker", "asked", kStepTimeout, i);
        ASSERT_TRUE(done.is_object()) << "the frame's questions were held";
        EXPECT_EQ(done["seen"].dump(), (Value{{loops[i].answer, 20}}).dump());
    }
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_TRUE(viewable(zorlet_id)) << "Zorlet stepped aside for a frame";
    EXPECT_EQ(active_title(), kZorletTitle) << "a frame's question took the keyboard";
    EXPECT_GT(stderr_lines_with("client", "answered without asking (not the top document's own"), 0u);

    // The frame asks from a timer all along; then the top page asks.
    run_in(frame, "const ask = " + js(kPasswordPrompt) + R"(;
      window.__n = 0; window.__seen = {};
      setInterval(() => { const v = String(prompt(ask)); window.__seen[v] = (window.__seen[v] || 0) + 1; window.__n++; }, 20);
      await T.report({t: 'asking'});)");
    wait_report(frame, "asking");
    run_in("main",
           "const c = confirm('服务自己的确认'); const p = prompt('服务自己的输入', ''); "
           "await T.report({t: 'own', c, p});");
    const std::string first = dialog_up();
    ASSERT_FALSE(first.empty()) << "the top page's confirm was not shown; " << read_file(dir / "client.err");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet stayed above it";
    ASSERT_TRUE(has_keyboard(first)) << "the top page's confirm does not have the keyboard";
    EXPECT_EQ(shown_dialogs().size(), 1u);
    keys("Return");
    const std::string second = dialog_up(first);
    ASSERT_FALSE(second.empty()) << "the top page's prompt was not shown";
    ASSERT_TRUE(has_keyboard(second));
    run_capture({"xdotool", "type", "--delay", "30", "own answer"});
    keys("Return");
    const Value own = wait_report("main", "own");
    EXPECT_EQ(own.value("c", false), true) << own.dump();
    EXPECT_EQ(own.value("p", ""), "own answer") << own.dump();
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
    // The frame's timer went on after the top page's dialogs, each of its
    // questions answered unseen.
    Value after = value_of(frame, R"(const n = window.__n;
      await T.until(() => window.__n > n + 5, 20000);
      return {more: window.__n > n + 5, seen: Object.keys(window.__seen)};)");
    EXPECT_EQ(after.dump(), (Value{{"more", true}, {"seen", Value::array({"null"})}}).dump());
    EXPECT_TRUE(shown_dialogs().empty());

    // The top page's print asks with the print dialog.
    ASSERT_TRUE(wait_until([&] { return active_title() == kZorletTitle; }, kStepTimeout)) << active_title();
    run_in("main", "print(); await T.report({t: 'printed'});");
    std::string print_title;
    EXPECT_TRUE(wait_until(
        [&] {
            print_title = active_title();
            return !print_title.empty() && print_title != kZorletTitle && print_title != kMainTitle;
        },
        kStepTimeout))
        << "the top page's print showed no dialog; " << screen_note("print");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet stayed above the print";
    keys("Escape");
    wait_report("main", "printed");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
}

// Another program has the keyboard and the user types in it: a frame's
// alert and prompt change nothing (every key stays there, no window of the
// program comes forward, Zorlet stays where it is). A question of the
// service's own page comes up above, without the keyboard: every key still
// stays where the user typed, none answers it, and the user answers it
// once they turn to it; the page's own show_main raises "main" without
// the keyboard as well. The control: the user's own turn to "main" takes
// the keyboard, and then the typing does leave the other program, which the
// count shows.
TEST_F(HostileE2E, TheKeyboardStaysInTheProgramTheUserTypesIn) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string zorlet_id = window_of("zorlet", client.pid);
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout));
    run_in("main", frame_to(frame_origin + "/frame"));
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);

    const std::string title = "另一个程序";
    Child typist = Child::spawn({VARN_X_HELPER, "typist", title}, {}, dir / "typist.out", dir / "typist.err", true);
    struct Closing {
        Child& c;
        ~Closing() {
            c.close_stdin();
            c.stop();
        }
    } closing{typist};
    std::string typist_id;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string out = read_file(dir / "typist.out");
            if (!out.starts_with("shown ")) return false;
            typist_id = out.substr(6, out.find('\n') - 6);
            return true;
        },
        kStepTimeout));
    const auto keys_seen = [&] { return line_count(dir / "typist.out") - 1; };
    const std::string text(65, 'k');
    // Types the text into the other program and, once a few keys have
    // reached it, does `during`; answers how many keys of the text the
    // other program got.
    const auto type_while = [&](const std::function<void()>& during) -> std::size_t {
        run_capture({"xdotool", "windowactivate", "--sync", typist_id});
        EXPECT_TRUE(wait_until([&] { return active_title() == title; }, kStepTimeout)) << active_title();
        const std::size_t before = keys_seen();
        Child typing = Child::spawn({"/usr/bin/xdotool", "type", "--delay", "60", text}, {}, dir / "typing.out",
                                    dir / "typing.err");
        EXPECT_TRUE(wait_until([&] { return keys_seen() >= before + 5; }, kStepTimeout)) << "the typing did not start";
        during();
        EXPECT_TRUE(typing.wait_exit(120s).has_value()) << "the typing did not end";
        // The last keys are on their way to the other program.
        wait_until([&] { return keys_seen() >= before + text.size(); }, 5s);
        return keys_seen() - before;
    };

    EXPECT_EQ(type_while([&] {
                  run_in(frame, "alert('x'); prompt(" + js(kPasswordPrompt) + "); await T.report({t: 'asked'});");
              }),
              text.size());
    wait_report(frame, "asked");
    EXPECT_EQ(active_title(), title);
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_TRUE(viewable(zorlet_id)) << "Zorlet stepped aside for a frame";

    EXPECT_EQ(type_while([&] {
                  run_in("main",
                         "await T.report({t: 'asking'}); const v = confirm('服务自己的问题'); "
                         "await T.report({t: 'answered', v});");
              }),
              text.size());
    const std::string asked = dialog_up();
    ASSERT_FALSE(asked.empty()) << "the service's own question was not shown";
    EXPECT_EQ(active_title(), title) << "the question took the keyboard";
    EXPECT_FALSE(find_report("main", "answered").has_value()) << "the typing answered the question";
    // The user turns to it and says no.
    run_capture({"xdotool", "windowactivate", "--sync", asked});
    ASSERT_TRUE(has_keyboard(asked));
    keys("Escape");
    EXPECT_EQ(wait_report("main", "answered").value("v", true), false);
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";

    // The page's own show_main brings main forward without the keyboard too.
    EXPECT_EQ(type_while([&] { run_in("main", "await S.invoke('show_main', {});"); }), text.size())
        << "the page's show_main took the keyboard";
    // The control: the user's own turn to main takes the keyboard, and the
    // count sees the keys that went there.
    const std::string main_id = window_of("main", client.pid);
    EXPECT_LT(type_while([&] {
                  run_capture({"xdotool", "windowactivate", "--sync", main_id});
              }),
              text.size())
        << "the count did not see the keys that went to main";
}

// A page that keeps asking: a frame's loop of alerts runs through without
// a dialog; the top page's own loop shows its first alert plainly and from
// the second on offers to stop the page's dialogs, after which the rest are
// answered at once, until the page loads anew. While one of its dialogs is
// up, the window manager's close of "main" still ends the program.
TEST_F(HostileE2E, APageThatKeepsAskingIsStoppedAndMainStillCloses) {
    client = start_client();
    wait_loaded("main");
    const std::string main_id = window_of("main", client.pid);
    run_in("main", frame_to(frame_origin + "/__hostile/asker?n=500&kind=alert"));
    const Value looped = wait_report("asker", "asked");
    ASSERT_TRUE(looped.is_object()) << "the frame's alerts were held";
    EXPECT_EQ(looped["seen"].dump(), (Value{{"undefined", 500}}).dump());
    EXPECT_TRUE(shown_dialogs().empty());

    run_in("main",
           "window.__asked = 0; while (window.__asked < 1000) { alert('第 ' + window.__asked + ' 次'); "
           "window.__asked++; } await T.report({t: 'asked-all'});");
    const std::string first = dialog_up();
    ASSERT_FALSE(first.empty()) << "the page's first alert was not shown";
    ASSERT_TRUE(has_keyboard(first));
    keys("Return");
    const std::string second = dialog_up(first);
    ASSERT_FALSE(second.empty()) << "the page's second alert was not shown";
    ASSERT_TRUE(has_keyboard(second));
    // OK has the keyboard; before it is the offer to stop.
    for (const char* k : {"shift+Tab", "space", "Tab", "Return"}) keys(k);
    const Value all = wait_report("main", "asked-all");
    EXPECT_TRUE(all.is_object());
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_EQ(stderr_lines_with("client", "window main: the user stopped this page's dialogs"), 1u);

    // A new document asks again; the close of "main" while it does ends the
    // program.
    run_then_reload("main", "location.reload();");
    run_in("main", "alert('又来了');");
    const std::string again = dialog_up();
    ASSERT_FALSE(again.empty()) << "the reloaded page's alert was not shown";
    run_capture({VARN_X_HELPER, "close", main_id});
    const auto status = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(status.has_value()) << "closing main did not end the program";
    EXPECT_EQ(*status, 0);

    // So does the close of "main" while the page's print dialog, which
    // holds the program until its answer, is up.
    const std::size_t loads = loads_of("main");
    restart_client("client2");
    wait_loaded("main", loads);
    const std::string main_again = window_of("main", client.pid);
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    run_in("main", "print();");
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string title = active_title();
            return !title.empty() && title != kMainTitle;
        },
        kStepTimeout))
        << "the page's print showed no dialog";
    run_capture({VARN_X_HELPER, "close", main_again});
    const auto closed = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(closed.has_value()) << "closing main under the print dialog did not end the program";
    EXPECT_EQ(*closed, 0);
}

}  // namespace
