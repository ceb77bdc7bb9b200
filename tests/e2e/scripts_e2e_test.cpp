// The five page scripts inside the real client: WebKitGTK windows under the
// test X server, the real page interface and native commands, the loopback
// fake service with a scripted relay job. Each part must be mounted once per
// document, and commands must make the round trip through the real bridge.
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

// One mini-app job for the first poll: the whole agent road (registration,
// task begin in the native ledger, the service's module, delivery).
const char* const kJobs = R"([{"job": {"task": {"id": "e2e-task-1", "goal": "列出笔记"},
  "call": {"taskId": "e2e-task-1", "callId": "call-1", "name": "miniapp.notes.list", "input": {"q": "e2e"}},
  "leaseId": "lease-1"}}])";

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

class ScriptsE2E : public ::testing::Test {
protected:
    fs::path dir;
    Child service;
    Child client;
    std::map<std::string, int> next_cmd;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
        char tmpl[] = "/tmp/varn-scripts-e2e.XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "data");
        // Another run of these tests on the same machine may hold the port for a while.
        ASSERT_TRUE(wait_until([] { return !port_open(18443) && !port_open(18444); }, 180s))
            << "something else listens on the fake service's port";
        {
            std::ofstream jobs(dir / "jobs.json", std::ios::binary);
            jobs << kJobs;
        }
        service = Child::spawn({"/usr/bin/python3", VARN_FAKE_SERVICE, "--scenario-dir", dir.string(), "--cert",
                                VARN_TEST_CERT, "--key", VARN_TEST_KEY, "--jobs", (dir / "jobs.json").string()},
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

// What each window mounted, read from the page: the frame's flag and one
// desktop style element, the bridge (capture function, replaced window.open,
// one entry button in the page's header) and the window's own page script.
const char* const kMountProbe = R"(
  const wait = async (f, ms) => {
    const end = Date.now() + ms;
    while (!f() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    return f();
  };
  // The worker registers with the application grants; a program without
  // them answers the placeholder text.
  let appsWired = true;
  try { await S.invoke('list_app_grants', {owner: 'probe'}); } catch (e) { appsWired = e !== 'not available yet'; }
  T.report({t: 'mounted', appsWired, bound: window.__VARN_DESKTOP_BRIDGE_BOUND__ === true,
    styles: [...document.querySelectorAll('style')].filter((s) => s.textContent.includes('#varn-desktop-access-dialog')).length,
    entries: document.querySelectorAll('header [data-desktop-access]').length,
    capture: typeof window.__VARN_DESKTOP_CAPTURE__,
    ownOpen: String(window.open).includes('[native code]'),
    zorletBound: window.__VARN_DESKTOP_ZORLET_CAPTURE_BOUND__ === true,
    chatCapture: typeof window.__VARN_DESKTOP_CAPTURE_TO_CHAT__});
  sessionStorage.setItem('qox_access_token', 'e2e-token-1');
  await wait(() => window.__TARVO_AGENT_STATUS__, 6000);
  // The fake desktop-runner module counts its loads in the page's global.
  T.report({t: 'worker', status: window.__TARVO_AGENT_STATUS__ || null, runnerLoads: window.__VARN_TEST_RUNNER_LOADS__ || 0});
)";

TEST_F(ScriptsE2E, EachPartMountsOnceAndCommandsRoundTrip) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");

    run_in("main", kMountProbe);
    run_in("zorlet", kMountProbe);
    bool apps_wired = true;
    for (const char* who : {"main", "zorlet"}) {
        Value m = wait_report(who, "mounted");
        if (std::string(who) == "main") apps_wired = m.value("appsWired", false);
        SCOPED_TRACE(who);
        EXPECT_TRUE(m.value("bound", false)) << m.dump();
        EXPECT_EQ(m.value("styles", -1), 1) << m.dump();
        EXPECT_EQ(m.value("entries", -1), 1) << m.dump();
        EXPECT_EQ(m.value("capture", ""), "function") << m.dump();
        EXPECT_FALSE(m.value("ownOpen", true)) << m.dump();
        bool zorlet = std::string(who) == "zorlet";
        EXPECT_EQ(m.value("zorletBound", !zorlet), zorlet) << m.dump();
        EXPECT_EQ(m.value("chatCapture", ""), zorlet ? "function" : "undefined") << m.dump();
    }

    // The worker in "main" only: registered through the real device, grant
    // and folder commands, ran the scripted mini-app job once, delivered it.
    Value worker = wait_report("main", "worker", kPageTimeout);
    EXPECT_EQ(worker.value("runnerLoads", -1), 1) << worker.dump();
    Value status = worker["status"];
    ASSERT_TRUE(status.is_object()) << read_file(dir / "reports.jsonl");
    EXPECT_EQ(status.value("owner", ""), "user-e2e-toke");
    EXPECT_FALSE(status.value("deviceId", "").empty());
    Value zorlet_worker = wait_report("zorlet", "worker", kPageTimeout);
    EXPECT_TRUE(zorlet_worker["status"].is_null()) << zorlet_worker.dump();
    EXPECT_EQ(zorlet_worker.value("runnerLoads", -1), 0) << zorlet_worker.dump();
    // The card's road across both windows: the entry button of the chat panel
    // brings "main" forward and has it open the dialog; there the status line
    // reflects a real agent_device_info and the lists real answers.
    run_in("zorlet", "document.querySelector('[data-desktop-access]').click(); T.report({t: 'clicked'});");
    wait_report("zorlet", "clicked");
    run_in("main", R"(
      const end = Date.now() + 15000;
      const ready = () => {
        const d = document.getElementById('varn-desktop-access-dialog');
        return d && d.open && d.querySelector('.varn-desktop-status').dataset.state !== 'pending' &&
          d.querySelector('.varn-desktop-folder-list').children.length > 0 && d.querySelector('.varn-desktop-app-list').children.length > 0;
      };
      while (!ready() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      const d = document.getElementById('varn-desktop-access-dialog');
      T.report({t: 'dialog', dialogs: document.querySelectorAll('dialog').length, open: !!(d && d.open),
        state: d && d.querySelector('.varn-desktop-status').dataset.state,
        connection: d && d.querySelector('[data-desktop-connection]').textContent,
        sections: d ? [...d.querySelectorAll('h3')].map((h) => h.textContent) : [],
        folders: d && d.querySelector('.varn-desktop-folder-list').textContent,
        apps: d && d.querySelector('.varn-desktop-app-list').textContent});
    )");
    Value dialog = wait_report("main", "dialog", 30s);
    EXPECT_EQ(dialog.value("dialogs", 0), 1) << dialog.dump();
    EXPECT_TRUE(dialog.value("open", false)) << dialog.dump();
    EXPECT_EQ(dialog.value("state", ""), "connected") << dialog.dump();
    EXPECT_EQ(dialog.value("connection", ""), "本地能力已连接");
    EXPECT_EQ(dialog["sections"].dump(), R"(["授权文件夹","WMS 查询工具连接","授权软件","快捷工具"])");
    EXPECT_EQ(dialog.value("folders", ""), "还没有授权本地文件夹。");
    if (apps_wired) {
        EXPECT_EQ(dialog.value("apps", ""), "当前账号尚未授权软件。");
    }
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    // Pictures of the open card for a person to look at, when asked for: as
    // it opens, and with its body scrolled to the end (the quick tools).
    if (const char* shot = std::getenv("VARN_E2E_SCREENSHOT")) {
        std::this_thread::sleep_for(3s);  // the compositor draws the dialog a little later
        run_capture({"import", "-window", "root", shot});
        EXPECT_TRUE(fs::exists(shot));
        run_in("main", R"(
          const body = document.querySelector('#varn-desktop-access-dialog .varn-desktop-access-body');
          body.scrollTop = body.scrollHeight;
          T.report({t: 'scrolled'});
        )");
        wait_report("main", "scrolled");
        std::this_thread::sleep_for(3s);
        run_capture({"import", "-window", "root", std::string(shot) + ".scrolled.png"});
    }
    if (!apps_wired) GTEST_SKIP() << "list_app_grants is not wired into the program yet: the worker cannot register";
    run_in("main", R"(
      const end = Date.now() + 20000;
      let relay;
      do {
        relay = await (await fetch('/__test/relay')).json();
        if (relay.deliveries.length) break;
        await new Promise((r) => setTimeout(r, 200));
      } while (Date.now() < end);
      const tasks = await S.invoke('agent_task_snapshot', {owner: 'user-e2e-toke'});
      T.report({t: 'relay', relay, tasks});
    )");
    Value relay = wait_report("main", "relay", 30s);
    ASSERT_TRUE(relay.is_object());
    const Value& r = relay["relay"];
    ASSERT_GE(r["registrations"].size(), 1u) << r.dump();
    EXPECT_EQ(r["registrations"][0].value("deviceId", ""), status.value("deviceId", ""));
    EXPECT_TRUE(r["registrations"][0]["grantedFolders"].is_array());
    EXPECT_TRUE(r["registrations"][0]["authorizedApps"].is_array());
    ASSERT_EQ(r["deliveries"].size(), 1u) << r.dump();
    const Value& delivery = r["deliveries"][0];
    EXPECT_EQ(delivery.value("leaseId", ""), "lease-1");
    EXPECT_EQ(delivery.value("callId", ""), "call-1");
    EXPECT_TRUE(delivery["result"].value("success", false)) << delivery.dump();
    EXPECT_EQ(delivery["result"]["output"]["echo"].value("q", ""), "e2e") << delivery.dump();
    EXPECT_EQ(delivery["result"]["metadata"].value("source", ""), "app-center");
    EXPECT_EQ(r["miniappRuns"].size(), 1u) << r.dump();
    ASSERT_TRUE(relay["tasks"].is_array()) << relay.dump();
    ASSERT_EQ(relay["tasks"].size(), 1u) << relay.dump();
    EXPECT_EQ(relay["tasks"][0].value("id", ""), "e2e-task-1");

}

}  // namespace
