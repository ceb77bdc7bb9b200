// The desktop program as a person starts it: the real binary under the test
// X server (Xvfb + openbox), against the loopback fake VARN service. Pages
// run the snippets each test leaves for them and report back to the fake;
// what the window manager sees is read from X.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::json::Value;

constexpr auto kPageTimeout = 60s;  // a cold WebKit start can take a while
constexpr auto kStepTimeout = 20s;
const char* const kMainTitle = "VARN · 联网桌面测试版";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                       const fs::path& out, const fs::path& err, bool stdin_pipe = false, int* stdin_fd = nullptr) {
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto name = kv.substr(0, kv.find('='));
            if (!extra_env.count(name)) env_store.push_back(kv);
        }
        for (const auto& [k, v] : extra_env) env_store.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_store = argv;
        for (auto& s : argv_store) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipefd[2] = {-1, -1};
        if (stdin_pipe) {
            if (pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
            posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Child c;
        int rc = posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) c.pid = -1;
        if (stdin_pipe) {
            close(pipefd[0]);
            if (stdin_fd) *stdin_fd = pipefd[1];
        }
        return c;
    }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (status) return status;
        wait_until(
            [&] {
                int st = 0;
                pid_t r = waitpid(pid, &st, WNOHANG);
                if (r == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status.has_value();
            },
            timeout);
        return status;
    }

    void stop() {
        if (pid > 0 && !status) {
            kill(pid, SIGTERM);
            if (!wait_exit(5s)) {
                kill(pid, SIGKILL);
                wait_exit(5s);
            }
        }
    }
};

std::string run_capture(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) {
        cmd += "'";
        for (char c : a) {
            if (c == '\'')
                cmd += "'\\''";
            else
                cmd += c;
        }
        cmd += "' ";
    }
    cmd += "2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class ShellE2E : public ::testing::Test {
protected:
    fs::path dir;
    Child service;
    Child client;
    std::map<std::string, int> next_cmd;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
        char tmpl[] = "/tmp/varn-shell-e2e.XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "data");
        // Another run of these tests on the same machine may hold the port for a while.
        ASSERT_TRUE(wait_until([] { return !port_open(18443) && !port_open(18444); }, 180s))
            << "something else listens on the fake service's port";
        service = Child::spawn({"/usr/bin/python3", VARN_FAKE_SERVICE, "--scenario-dir", dir.string(), "--cert",
                                VARN_TEST_CERT, "--key", VARN_TEST_KEY},
                               {}, dir / "service.out", dir / "service.err");
        ASSERT_TRUE(wait_until([] { return port_open(18443) && port_open(18444); }, 20s))
            << read_file(dir / "service.err");
    }

    void TearDown() override {
        client.stop();
        service.stop();
        if (!HasFailure() && !dir.empty()) fs::remove_all(dir);
    }

    std::map<std::string, std::string> client_env() const {
        return {{"XDG_DATA_HOME", (dir / "data").string()}, {"NO_AT_BRIDGE", "1"}};
    }

    Child start_client(const std::string& tag = "client") {
        return Child::spawn({VARN_CLIENT}, client_env(), dir / (tag + ".out"), dir / (tag + ".err"));
    }

    std::vector<Value> reports() const {
        std::vector<Value> out;
        std::istringstream in(read_file(dir / "reports.jsonl"));
        for (std::string line; std::getline(in, line);) {
            auto v = varn::json::parse(line);
            if (v) out.push_back(*v);
        }
        return out;
    }

    // The first report of type `t` from `who` (after `skip` such reports).
    std::optional<Value> find_report(const std::string& who, const std::string& t, std::size_t skip = 0) const {
        for (const auto& r : reports()) {
            if (r.value("who", "") == who && r.value("t", "") == t) {
                if (skip == 0) return r;
                --skip;
            }
        }
        return std::nullopt;
    }

    Value wait_report(const std::string& who, const std::string& t, std::chrono::milliseconds timeout = kStepTimeout,
                      std::size_t skip = 0) {
        std::optional<Value> found;
        wait_until([&] { return (found = find_report(who, t, skip)).has_value(); }, timeout);
        if (!found) {
            ADD_FAILURE() << "no report " << t << " from " << who << "; client stderr:\n"
                          << read_file(dir / "client.err") << "\nreports:\n"
                          << read_file(dir / "reports.jsonl");
            return Value();
        }
        return *found;
    }

    // Leaves a snippet for the page `who` (the body of an async function of T, S).
    void run_in(const std::string& who, const std::string& code) {
        int n = next_cmd[who]++;
        auto tmp = dir / ("cmd-" + who + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary);
            out << code;
        }
        fs::rename(tmp, dir / ("cmd-" + who + "-" + std::to_string(n) + ".js"));
    }

    std::string window_of(const std::string& role, pid_t pid) {
        std::string id;
        wait_until(
            [&] {
                id = run_capture({VARN_X_HELPER, "find", role, std::to_string(pid)});
                return !id.empty();
            },
            kStepTimeout);
        return id.substr(0, id.find('\n'));
    }

    bool viewable(const std::string& id) { return run_capture({VARN_X_HELPER, "viewable", id}) == "1"; }
    std::string active_title() { return run_capture({VARN_X_HELPER, "active-title"}); }
    void keys(const std::string& combo) { run_capture({"xdotool", "key", "--clearmodifiers", combo}); }

    void wait_loaded(const std::string& who) {
        Value r = wait_report(who, "loaded", kPageTimeout);
        ASSERT_EQ(r.value("shell", ""), "object") << r.dump();
        ASSERT_TRUE(r.value("desktop", false)) << r.dump();
    }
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
    run_in("frame-18444", frame_probe);
    run_in("frame-18443", frame_probe);
    run_in("main", R"(
      for (const port of [18444, 18443]) {
        const f = document.createElement('iframe');
        f.src = 'https://127.0.0.1:' + port + '/frame';
        document.body.append(f);
      }
    )");
    for (const char* who : {"frame-18444", "frame-18443"}) {
        Value loaded = wait_report(who, "loaded");
        EXPECT_EQ(loaded.value("shell", ""), "undefined") << who;
        EXPECT_FALSE(loaded.value("desktop", true)) << who;
        Value probe = wait_report(who, "probe");
        EXPECT_EQ(probe.value("reply", ""), "0\"Command plugin:app|version not allowed by ACL\"") << probe.dump();
        EXPECT_EQ(probe.value("guess", ""), "0\"Command show_main not allowed by ACL\"") << probe.dump();
    }

    // Navigation off the service host, or to plain http, is refused: the
    // page stays and no second document loads.
    run_in("main", R"(
      location.href = 'http://127.0.0.1:18443/app?via=http';
      await new Promise(r => setTimeout(r, 300));
      location.href = 'https://localhost:18443/app?via=foreign-host';
      await new Promise(r => setTimeout(r, 300));
      T.report({t: 'stayed'});
    )");
    EXPECT_EQ(wait_report("main", "stayed").value("href", ""), "https://127.0.0.1:18443/app");
    EXPECT_FALSE(find_report("main", "loaded", 1)) << read_file(dir / "reports.jsonl");

    // Ctrl+Shift+Space shows and focuses "zorlet"; Alt+Q there sends the
    // capture request to "zorlet" only.
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == "Zorlet · VARN"; }, kStepTimeout)) << active_title();
    keys("alt+q");
    Value request = wait_report("zorlet", "capture-request");
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request["e"].value("event", ""), "varn-global-capture-request");
    EXPECT_TRUE(request["e"]["payload"].is_null());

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

    // Pressed again (zorlet visible), the shortcut hides the panel.
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout));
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
    int hold = -1;
    Child holder = Child::spawn({VARN_X_HELPER, "grab"}, {}, dir / "grab.out", dir / "grab.err", true, &hold);
    ASSERT_TRUE(wait_until([&] { return read_file(dir / "grab.out").find("grabbed") != std::string::npos; },
                           kStepTimeout));
    client = start_client();
    wait_loaded("main");
    fs::path log = dir / "data" / "app.varn.desktop" / "startup-shortcuts.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(log); }, kStepTimeout));
    std::string error = read_file(log);
    EXPECT_NE(error.find("ctrl+shift+space"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_NE(read_file(dir / "client.err").find("VARN global shortcuts unavailable: " + error), std::string::npos)
        << read_file(dir / "client.err");
    close(hold);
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
    Child headless = Child::spawn({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VARN_CLIENT},
                                  client_env(), dir / "headless.out", dir / "headless.err");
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
}

}  // namespace
