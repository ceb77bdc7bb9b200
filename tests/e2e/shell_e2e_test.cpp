// The desktop program as a person starts it: the real binary under the test
// X server (Xvfb + openbox), against the loopback fake VARN service. Pages
// run the snippets each test leaves for them and report back to the fake;
// what the window manager sees is read from X.
#include "e2e/client_fixture.hpp"

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 20s;

class ShellE2E : public ClientFixture {
protected:
    ShellE2E() : ClientFixture("shell", kStepTimeout) {}
};

// The main road: "main" loads the service page, is shown and focused; a small
// invoke makes the round trip; the access table decides per window; frames
// other than the top one get nothing; navigation leaves the service host only
// never; native events reach the listening window only.
TEST_F(ShellE2E, WindowsBridgeAccessAndEvents) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    std::string main_id = window_of("main", client.pid);
    std::string zorlet_id = window_of("zorlet", client.pid);
    ASSERT_FALSE(main_id.empty());
    ASSERT_FALSE(zorlet_id.empty());
    EXPECT_TRUE(wait_until([&] { return viewable(main_id); }, kStepTimeout));
    EXPECT_FALSE(viewable(zorlet_id));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    // Round trip, and the access table's verdicts.
    run_in("main", R"(
      T.report({t: 'version', v: await S.invoke('plugin:app|version', {})});
      try { await S.invoke('no_such_command', {}); } catch (e) { T.report({t: 'unknown', err: e}); }
      try { await S.invoke('plugin:app|exit', {}); } catch (e) { T.report({t: 'exit', err: e}); }
      await S.listen('varn-global-capture-request', function (e) { T.report({t: 'capture-request', e: e}); });
      T.report({t: 'listening'});
    )");
    EXPECT_EQ(wait_report("main", "version").value("v", ""), "0.3.3");
    EXPECT_EQ(wait_report("main", "unknown").value("err", ""), "Command no_such_command not allowed by ACL");
    EXPECT_EQ(wait_report("main", "exit").value("err", ""), "Command plugin:app|exit not allowed by ACL");
    wait_report("main", "listening");

    run_in("zorlet", R"(
      try { await S.invoke('read_text_file', {path: '/etc/hostname'}); T.report({t: 'read', ok: true}); }
      catch (e) { T.report({t: 'read', err: e}); }
      await S.listen('varn-global-capture-request', function (e) { T.report({t: 'capture-request', e: e}); });
      T.report({t: 'listening'});
    )");
    EXPECT_EQ(wait_report("zorlet", "read").value("err", ""), "Command read_text_file not allowed by ACL");
    wait_report("zorlet", "listening");

    // Frames: one of another origin of the service host (the navigation
    // filter lets it load) and one of the service origin itself. Neither gets
    // the page interface; a message they craft to the handler is refused.
    const std::string frame_probe = R"(
      var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnShell;
      var r = {t: 'probe', shell: typeof window.__WEBSHELL__, desktop: !!window.__VARN_DESKTOP__, handler: !!h};
      if (h) {
        try { r.reply = await h.postMessage('{"k":"","c":"plugin:app|version","a":{}}'); } catch (e) { r.err = String(e); }
        try { r.guess = await h.postMessage('{"k":"0000000000000000000000000000000000000000000000","c":"show_main","a":{}}'); } catch (e) { r.err2 = String(e); }
      }
      T.report(r);
    )";
    run_in(frame_who(frame_port), frame_probe);
    run_in(frame_who(port), frame_probe);
    run_in("main", "for (const port of [" + std::to_string(frame_port) + ", " + std::to_string(port) + R"(]) {
        const f = document.createElement('iframe');
        f.src = 'https://127.0.0.1:' + port + '/frame';
        document.body.append(f);
      }
    )");
    for (const std::string& who : {frame_who(frame_port), frame_who(port)}) {
        Value loaded = wait_report(who, "loaded");
        EXPECT_EQ(loaded.value("shell", ""), "undefined") << who;
        EXPECT_FALSE(loaded.value("desktop", true)) << who;
        Value probe = wait_report(who, "probe");
        EXPECT_EQ(probe.value("reply", ""), "0\"Command plugin:app|version not allowed by ACL\"") << probe.dump();
        EXPECT_EQ(probe.value("guess", ""), "0\"Command show_main not allowed by ACL\"") << probe.dump();
    }

    // Navigation off the service host, or to plain http, is refused: the
    // page stays and no second document loads.
    run_in("main", "location.href = 'http://127.0.0.1:" + std::to_string(port) + R"(/app?via=http';
      await new Promise(r => setTimeout(r, 300));
      location.href = 'https://localhost:)" +
                       std::to_string(port) + R"(/app?via=foreign-host';
      await new Promise(r => setTimeout(r, 300));
      T.report({t: 'stayed'});
    )");
    EXPECT_EQ(wait_report("main", "stayed").value("href", ""), origin + "/app");
    EXPECT_FALSE(find_report("main", "loaded", 1)) << read_file(dir / "reports.jsonl");

    // Ctrl+Shift+Space shows and focuses "zorlet"; Alt+Q there sends the
    // capture request to "zorlet" only.
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kZorletTitle; }, kStepTimeout)) << active_title();
    keys("alt+q");
    Value request = wait_report("zorlet", "capture-request");
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request["e"].value("event", ""), "varn-global-capture-request");
    EXPECT_TRUE(request["e"]["payload"].is_null());
    // Zorlet's own script answers the request with a capture for its
    // conversation, so the overlay comes up over everything; Esc sends it
    // away before "main" is brought forward.
    const std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout)) << "the overlay never came up";
    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout)) << "Esc never took the overlay away";

    // "zorlet" may call show_main, which brings "main" forward.
    run_in("zorlet", "await S.invoke('show_main', {}); T.report({t: 'shown'});");
    wait_report("zorlet", "shown");
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    EXPECT_FALSE(find_report("main", "capture-request")) << "the event went to main too";

    // Page events between windows: emitTo reaches the target's listener only,
    // with its payload; after unlisten nothing arrives.
    run_in("main", R"(
      window.__un = await S.listen('varn-open-computer-access', e => T.report({t: 'open-access', e: e}));
      T.report({t: 'listening-access'});
    )");
    wait_report("main", "listening-access");
    run_in("zorlet", R"(
      await S.listen('varn-open-computer-access', e => T.report({t: 'open-access', e: e}));
      await S.emitTo('main', 'varn-open-computer-access', {from: 'zorlet'});
      T.report({t: 'emitted'});
    )");
    Value access = wait_report("main", "open-access");
    ASSERT_TRUE(access.is_object());
    EXPECT_EQ(access["e"]["payload"], (Value{{"from", "zorlet"}}));
    wait_report("zorlet", "emitted");
    run_in("main", R"(
      await window.__un();
      T.report({t: 'unlistened'});
    )");
    wait_report("main", "unlistened");
    run_in("zorlet", R"(
      await S.emitTo('main', 'varn-open-computer-access', {from: 'again'});
      await S.emitTo('zorlet', 'varn-open-computer-access', {from: 'self'});
    )");
    wait_report("zorlet", "open-access");
    EXPECT_FALSE(find_report("main", "open-access", 1)) << read_file(dir / "reports.jsonl");

    // The emission opened the computer-access card in "main", which Zorlet
    // steps aside for; the shortcut brings it back, and pressed again
    // (zorlet visible) hides the panel.
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet stayed over the card";
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "the shortcut did not show Zorlet";
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "the shortcut did not hide Zorlet";
}

// Closing "zorlet" hides it (the page stays loaded); closing "main" ends the
// process with code 0.
TEST_F(ShellE2E, CloseHidesZorletAndMainExits) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    std::string main_id = window_of("main", client.pid);
    std::string zorlet_id = window_of("zorlet", client.pid);
    run_in("main", "await S.invoke('show_zorlet', {}); T.report({t: 'shown'});");
    wait_report("main", "shown");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout));
    run_capture({VARN_X_HELPER, "close", zorlet_id});
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout));
    // Still the same document: it answers without a reload.
    run_in("zorlet", "T.report({t: 'alive'});");
    wait_report("zorlet", "alive");
    EXPECT_FALSE(find_report("zorlet", "loaded", 1));
    EXPECT_FALSE(client.wait_exit(200ms));

    // "capture" never closes: a close request leaves the window in place.
    std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    run_capture({VARN_X_HELPER, "close", capture_id});
    run_in("main", "await S.invoke('hide_zorlet', {}); T.report({t: 'after-capture-close'});");
    wait_report("main", "after-capture-close");
    EXPECT_EQ(run_capture({VARN_X_HELPER, "find", "capture", std::to_string(client.pid)}), capture_id);

    run_capture({VARN_X_HELPER, "close", main_id});
    auto code = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << read_file(dir / "client.err");
}

// Closing "main" ends the process at once, even while a worker thread still
// waits on a service that does not answer: the instance lock goes with the
// process, so the next start is not sent to a program on its way out.
TEST_F(ShellE2E, MainClosesWhileARequestWaitsOnTheService) {
    client = start_client();
    wait_loaded("main");
    std::string main_id = window_of("main", client.pid);
    std::string stalled =
        service_request("/__test/stall", Value{{"route", "poll"}, {"times", 1}, {"forToken", "held"}}.dump());
    ASSERT_NE(stalled.find("\"ok\": true"), std::string::npos) << stalled;
    run_in("main", R"(
      S.invoke('cloud_request', {request: {method: 'GET', path: '/api/tarvo/v1/desktop-agent/poll?deviceId=d',
                                           headers: {Authorization: 'Bearer held'}}}).catch(() => {});
      T.report({t: 'asked'});
    )");
    wait_report("main", "asked");
    ASSERT_TRUE(wait_until(
        [&] {
            auto relay = varn::json::parse(service_request("/__test/relay"));
            return relay && relay->is_object() && (*relay)["stalled"].size() == 1;
        },
        kStepTimeout));

    run_capture({VARN_X_HELPER, "close", main_id});
    auto code = client.wait_exit(10s);
    ASSERT_TRUE(code.has_value()) << "still running while the request waits";
    EXPECT_EQ(*code, 0) << read_file(dir / "client.err");
}

// Each new document of a window gets a fresh key and a working bridge: after
// reloads the page still calls, every call (inline or answered from a worker
// thread) settles exactly once, and a large reply arrives whole.
TEST_F(ShellE2E, BridgeAfterReloadsAndFromWorkers) {
    client = start_client();
    wait_loaded("main");
    for (std::size_t i = 1; i <= 3; ++i) {
        run_in("main", "location.reload();");
        Value loaded = wait_report("main", "loaded", kPageTimeout, i);
        EXPECT_EQ(loaded.value("shell", ""), "object");
    }
    run_in("main", R"(
      const calls = [];
      for (let i = 0; i < 20; i++) {
        calls.push(S.invoke('get_capture_layout', {}));      // a task command
        calls.push(S.invoke('plugin:app|name', {}));         // inline
        calls.push(S.invoke('list_directory', {}));          // an argument failure
      }
      const settled = await Promise.allSettled(calls);
      const names = settled.filter((r, i) => i % 3 === 1).map(r => r.value);
      const missing = settled.filter((r, i) => i % 3 === 2).map(r => r.reason);
      T.report({t: 'settled', n: settled.length, names: [...new Set(names)], missing: [...new Set(missing)],
                tasks: settled.filter((r, i) => i % 3 === 0).length});
      const big = 'x'.repeat(10 * 1024 * 1024);
      try { await S.invoke('no_such', {big}); } catch (e) { T.report({t: 'big', err: e}); }
    )");
    Value settled = wait_report("main", "settled");
    EXPECT_EQ(settled.value("n", 0), 60);
    EXPECT_EQ(settled["names"], Value::array({"VARN"}));
    EXPECT_EQ(settled["missing"],
              Value::array({"invalid args `path` for command `list_directory`: command list_directory missing "
                            "required key path"}));
    EXPECT_EQ(wait_report("main", "big").value("err", ""), "Command no_such not allowed by ACL");
}

// A second start wakes the first instance, which brings "main" back from the
// minimized state and focuses it; the second exits 0 without a window.
TEST_F(ShellE2E, SecondStartWakesTheFirst) {
    client = start_client();
    wait_loaded("main");
    std::string main_id = window_of("main", client.pid);
    run_capture({VARN_X_HELPER, "iconify", main_id});
    ASSERT_TRUE(wait_until([&] { return !viewable(main_id); }, kStepTimeout));

    Child second = start_client("second");
    auto code = second.wait_exit(kPageTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << read_file(dir / "second.err");
    EXPECT_EQ(run_capture({VARN_X_HELPER, "find", "main", std::to_string(second.pid)}), "");
    EXPECT_TRUE(wait_until([&] { return viewable(main_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
}

// Another program holds Ctrl+Shift+Space: the failure is printed and logged,
// and the program starts all the same.
TEST_F(ShellE2E, GrabbedShortcutIsLoggedAndStartGoesOn) {
    Child holder = Child::spawn({VARN_X_HELPER, "grab"}, {}, dir / "grab.out", dir / "grab.err", true);
    ASSERT_TRUE(
        wait_until([&] { return read_file(dir / "grab.out").find("grabbed") != std::string::npos; }, kStepTimeout));
    client = start_client();
    wait_loaded("main");
    fs::path log = dir / "data" / "app.varn.desktop" / "startup-shortcuts.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(log); }, kStepTimeout));
    std::string error = read_file(log);
    EXPECT_NE(error.find("ctrl+shift+space"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_NE(read_file(dir / "client.err").find("VARN global shortcuts unavailable: " + error), std::string::npos)
        << read_file(dir / "client.err");
    holder.close_stdin();
    holder.wait_exit(5s);
    holder.stop();
}

// A Wayland session has no global key grabs: reported like any failed
// registration, and the program starts.
TEST_F(ShellE2E, WaylandSessionReportsNoShortcuts) {
    auto env = client_env();
    env["WAYLAND_DISPLAY"] = "wayland-test-none";
    env["GDK_BACKEND"] = "x11";
    client = Child::spawn({VARN_CLIENT}, env, dir / "client.out", dir / "client.err");
    wait_loaded("main");
    fs::path log = dir / "data" / "app.varn.desktop" / "startup-shortcuts.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(log); }, kStepTimeout));
    EXPECT_NE(read_file(log).find("Wayland"), std::string::npos) << read_file(log);
}

// Start-up failures end the process with code 101 and their fixed message.
TEST_F(ShellE2E, StartFailuresExit101) {
    // No display at all: the window system cannot start.
    Child headless = Child::spawn({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VARN_CLIENT}, client_env(),
                                  dir / "headless.out", dir / "headless.err");
    auto code = headless.wait_exit(kStepTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 101);
    EXPECT_EQ(read_file(dir / "headless.err").rfind("error while running VOZE Rizuzav: ", 0), 0u)
        << read_file(dir / "headless.err");

    // A data directory that cannot be made: setup fails.
    { std::ofstream(dir / "not-a-dir") << "x"; }
    auto env = client_env();
    env["XDG_DATA_HOME"] = (dir / "not-a-dir").string();
    Child broken = Child::spawn({VARN_CLIENT}, env, dir / "broken.out", dir / "broken.err");
    code = broken.wait_exit(kPageTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 101);
    std::string err = read_file(dir / "broken.err");
    EXPECT_NE(err.find("Failed to setup app: "), std::string::npos) << err;
    EXPECT_EQ(run_capture({VARN_X_HELPER, "find", "main", std::to_string(broken.pid)}), "");

    // An origin from the environment that the build would not take either.
    env = client_env();
    env["VARN_SERVICE_ORIGIN"] = origin + "/app";
    Child refused = Child::spawn({VARN_CLIENT}, env, dir / "refused.out", dir / "refused.err");
    code = refused.wait_exit(kPageTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 101);
    err = read_file(dir / "refused.err");
    EXPECT_EQ(err.rfind("error while running VOZE Rizuzav: VARN_SERVICE_ORIGIN: service origin " + origin +
                            "/app is not https://host[:port]",
                        0),
              0u)
        << err;
    EXPECT_EQ(run_capture({VARN_X_HELPER, "find", "main", std::to_string(refused.pid)}), "");
}

}  // namespace
