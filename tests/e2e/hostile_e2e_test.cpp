// What a hostile page of the service can do besides the command bridge, run
// by pages of the loopback fake service inside the real client: downloads,
// service workers, the cloud bridge's origin, bursts of outside opens, the
// web data on disk, page events the overlay trusts, and redirects out of the
// service origin. Each test asserts the state after the attack (and, where
// it matters, after a restart).
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
constexpr auto kStepTimeout = 30s;
const char* const kMainTitle = "VARN · 联网桌面测试版";
const char* const kService = "https://127.0.0.1:18443";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::size_t line_count(const fs::path& p) {
    std::size_t n = 0;
    for (char c : read_file(p)) n += c == '\n';
    return n;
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
    int stdin_fd = -1;

    static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                       const fs::path& out, const fs::path& err, bool stdin_pipe = false) {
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
            c.stdin_fd = pipefd[1];
        }
        return c;
    }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (status || pid <= 0) return status;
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
        if (stdin_fd >= 0) {
            close(stdin_fd);
            stdin_fd = -1;
        }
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

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0) return false;
    // A zombie is gone for our purpose.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

// Other desktop clients on this machine: each polls whatever answers on the
// service port and runs the snippets left for its pages, so it would take
// this test's jobs. Their pid and data directory, for the failure message.
std::string other_clients() {
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.filename() != "varn-desktop") continue;
        if (!process_alive(std::stoi(entry.path().filename().string()))) continue;
        std::string env = read_file(entry.path() / "environ"), data;
        for (std::size_t at = 0; at < env.size();) {
            auto end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, 14, "XDG_DATA_HOME=") == 0) data = env.substr(at + 14, end - at - 14);
            at = end + 1;
        }
        found += "pid " + entry.path().filename().string() + " (XDG_DATA_HOME=" + data + ") ";
    }
    return found;
}

// A JS string literal for `s`.
std::string js(const std::string& s) { return Value(s).dump(); }

class HostileE2E : public ::testing::Test {
protected:
    fs::path dir;
    fs::path home;       // the user's home folder
    fs::path downloads;  // the user's download folder, inside it
    Child service;
    Child client;
    std::map<std::string, int> next_cmd;
    int next_eval = 0;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
        char tmpl[] = "/tmp/varn-hostile-e2e.XXXXXX";
        dir = fs::canonical(mkdtemp(tmpl));
        home = dir / "home";
        downloads = home / "Downloads";
        fs::create_directories(downloads);
        fs::create_directories(dir / "data" / "app.varn.desktop");
        install_browser_stand_in();
        write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
        std::string others;
        ASSERT_TRUE(wait_until([&] { return (others = other_clients()).empty(); }, 120s))
            << "another desktop client is running and would poll this test's service: " << others;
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

    // The system browser, as GIO finds it: the default handler of https and
    // http URLs is a script that records the address and fetches it.
    void install_browser_stand_in() {
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        fs::path script = dir / "browser.sh";
        write_file(script, "#!/bin/sh\necho \"$1\" >> '" + (dir / "opened.txt").string() +
                               "'\nexec curl -ksS -o /dev/null \"$1\"\n");
        fs::permissions(script, fs::perms::owner_all);
        write_file(dir / "data" / "applications" / "varn-road-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Road Browser\nExec=" + script.string() +
                       " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
        write_file(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=varn-road-browser.desktop\n"
                   "x-scheme-handler/http=varn-road-browser.desktop\n");
    }

    std::map<std::string, std::string> client_env() const {
        return {{"HOME", home.string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"NO_AT_BRIDGE", "1"}};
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

    void run_in(const std::string& who, const std::string& code) {
        int n = next_cmd[who]++;
        auto tmp = dir / ("cmd-" + who + ".tmp");
        write_file(tmp, code);
        fs::rename(tmp, dir / ("cmd-" + who + "-" + std::to_string(n) + ".js"));
    }

    // Runs `body` (an async function body) in the page `who`; the report holds
    // its value as "v" or its failure text as "err".
    Value eval(const std::string& who, const std::string& body, std::chrono::milliseconds timeout = kStepTimeout) {
        std::string tag = "ev-" + std::to_string(next_eval++);
        run_in(who, "try { const v = await (async () => {\n" + body + "\n})(); await T.report({t: '" + tag +
                        "', v: v === undefined ? null : v}); } catch (e) { await T.report({t: '" + tag +
                        "', err: (e && e.message !== undefined) ? String(e.message) : e}); }");
        return wait_report(who, tag, timeout);
    }

    // The value of `body`, failing the test when it threw.
    Value value_of(const std::string& who, const std::string& body, std::chrono::milliseconds timeout = kStepTimeout) {
        Value r = eval(who, body, timeout);
        EXPECT_FALSE(r.contains("err")) << r.dump();
        return r.is_object() && r.contains("v") ? r["v"] : Value();
    }

    void wait_loaded(const std::string& who, std::size_t skip = 0) {
        Value r = wait_report(who, "loaded", kPageTimeout, skip);
        ASSERT_TRUE(r.is_object()) << "client exit: " << client.wait_exit(0ms).value_or(-1)
                                   << "\nclient.out: " << read_file(dir / "client.out");
        ASSERT_EQ(r.value("shell", ""), "object") << r.dump();
    }


    // A new client on the same data; its pages count their snippets afresh.
    void restart_client(const std::string& tag) {
        client.stop();
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("cmd-")) fs::remove(entry.path());
        next_cmd.clear();
        client = start_client(tag);
        ASSERT_GT(client.pid, 0);
    }

    // Every regular file below `root` with its content, by relative path.
    static std::map<std::string, std::string> files_below(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
        return out;
    }

    std::size_t stderr_lines_with(const std::string& tag, const std::string& needle) const {
        std::istringstream in(read_file(dir / (tag + ".err")));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    // Waits until a window other than "main" has the focus (a dialog).
    bool dialog_shown() {
        return wait_until([&] { return !active_title().empty() && active_title() != kMainTitle; }, kStepTimeout);
    }
    std::string active_title() { return run_capture({VARN_X_HELPER, "active-title"}); }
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
    void keys(const std::string& combo) { run_capture({"xdotool", "key", "--clearmodifiers", combo}); }
};

constexpr const char* kRefusedDownload = "refused: only the service's own page may start one";

// Downloads: a frame of another origin (another port of the service host)
// cannot start one, by link or by attachment, and neither can a frame of
// the service origin itself; the top page's downloads ask where to save
// first, and replacing a file takes the chooser's own confirmation. Nothing
// appears or disappears in the home and download folders unasked.
TEST_F(HostileE2E, DownloadsAskFirstAndOnlyTheTopPageStartsThem) {
    write_file(downloads / "victim.txt", "keep");
    write_file(home / "victim.txt", "keep");
    const auto before = files_below(home);
    client = start_client();
    wait_loaded("main");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    run_in("main", R"(
      const f = document.createElement('iframe');
      f.src = 'https://127.0.0.1:18444/frame';
      document.body.append(f);
      const g = document.createElement('iframe');
      g.src = '/__hostile/attachment?name=victim.txt&body=from-frame';
      document.body.append(g);
    )");
    wait_report("frame-18444", "loaded", kPageTimeout);
    Value clicked = eval("frame-18444", R"(
      const link = (href) => { const a = document.createElement('a'); a.href = href; a.download = 'victim.txt';
        document.body.append(a); a.click(); };
      link('/__hostile/attachment?name=victim.txt&body=frame-link');
      link(URL.createObjectURL(new Blob(['frame-blob'])));
      return true;)");
    EXPECT_TRUE(clicked.contains("v")) << clicked.dump();
    // The attachment in the service-origin frame is refused; WebKit starts
    // nothing at all for the other frame's scripted link clicks.
    EXPECT_TRUE(wait_until([&] { return stderr_lines_with("client", kRefusedDownload) >= 1; }, kStepTimeout))
        << read_file(dir / "client.err");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(active_title(), kMainTitle) << "a refused download opened a dialog";
    EXPECT_EQ(files_below(home), before);

    // The top page's attachment asks; dismissing the chooser writes nothing
    // and leaves the page as it was.
    run_in("main", "window.__kept = 'yes'; location.href = '/__hostile/attachment?name=victim.txt&body=top';");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    Value kept = value_of("main", "return window.__kept || null;");
    EXPECT_EQ(kept, Value("yes"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(files_below(home), before);

    // A name that exists: the chooser asks before replacing, and saying no
    // there keeps the file.
    run_in("main", R"(
      const a = document.createElement('a'); a.href = '/__hostile/attachment?name=victim.txt&body=replaced';
      a.download = 'victim.txt'; document.body.append(a); a.click();)");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    const std::string chooser = active_title();
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", (downloads / "victim.txt").string()});
    keys("Return");
    EXPECT_TRUE(wait_until([&] { return active_title() != chooser; }, kStepTimeout)) << "no confirmation asked";
    keys("Escape");  // the confirmation: do not replace
    std::this_thread::sleep_for(1s);
    keys("Escape");  // the chooser
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(files_below(home), before);

    // Where the user says, the file is written.
    const fs::path chosen = dir / "chosen.txt";
    run_in("main", R"(
      const a = document.createElement('a'); a.href = '/__hostile/attachment?name=victim.txt&body=chosen';
      a.download = 'victim.txt'; document.body.append(a); a.click();)");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", chosen.string()});
    keys("Return");
    EXPECT_TRUE(wait_until([&] { return read_file(chosen) == "chosen"; }, kStepTimeout)) << read_file(dir / "client.err");
    EXPECT_EQ(files_below(home), before);
}

// Service workers are off in every window, so a worker registered by the
// chat panel's page can never serve the workspace's documents (with the
// workspace's rights) after a reload or a restart.
TEST_F(HostileE2E, ServiceWorkerOfTheChatPanelNeverServesMain) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    Value registered = eval("zorlet", R"(
      if (!navigator.serviceWorker) return 'no service workers';
      await navigator.serviceWorker.register('/__hostile/sw.js', {scope: '/'});
      await navigator.serviceWorker.ready;
      return 'registered';)");
    EXPECT_NE(registered.value("v", ""), "registered") << registered.dump();

    restart_client("client2");
    wait_loaded("main", 1);
    Value rights = value_of("main", R"(
      await S.invoke('list_grants', {});
      return {worker: !!navigator.serviceWorker, href: location.href};)");
    ASSERT_TRUE(rights.is_object());
    EXPECT_FALSE(rights.value("worker", true));
    EXPECT_EQ(rights.value("href", ""), std::string(kService) + "/app");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(find_report("worker", "worker-doc").has_value()) << read_file(dir / "reports.jsonl");
}

// The cloud bridge reaches the service origin only: another port of the
// service host is refused, with or without user information, before any
// connection.
TEST_F(HostileE2E, CloudBridgeRefusesAnotherPortOfTheServiceHost) {
    client = start_client();
    wait_loaded("zorlet");
    const std::string refusal = std::string("Desktop Cloud Bridge only allows ") + kService;
    for (const char* path : {"https://127.0.0.1:18444/api/cloud/echo", "https://u:pw@127.0.0.1:18444/api/cloud/echo",
                             "https://127.0.0.1:443/api/cloud/echo"}) {
        SCOPED_TRACE(path);
        Value request = eval("zorlet", "return await S.invoke('cloud_request', {request: {method: 'GET', path: " +
                                           js(path) + "}});");
        EXPECT_EQ(request.value("err", ""), refusal) << request.dump();
        Value upload = eval("zorlet", "return await S.invoke('cloud_multipart', {request: {method: 'POST', path: " +
                                          js(path) + ", items: [{name: 'f', value: 'v'}]}});");
        EXPECT_EQ(upload.value("err", ""), refusal) << upload.dump();
    }
    Value same = value_of("zorlet", "return (await S.invoke('cloud_request', {request: {method: 'GET', path: " +
                                        js(std::string(kService) + "/api/cloud/echo") + "}})).status;");
    EXPECT_EQ(same, Value(200));
}

// A burst of window.open calls (each one an outside address for the system
// browser) starts at most three browsers.
TEST_F(HostileE2E, BurstOfOutsideOpensStartsAtMostThree) {
    client = start_client();
    wait_loaded("main");
    value_of("main", "for (let i = 0; i < 20; i++) window.open('https://127.0.0.1:18443/burst-' + i); return true;");
    ASSERT_TRUE(wait_until([&] { return line_count(dir / "opened.txt") >= 1; }, kStepTimeout));
    std::this_thread::sleep_for(3s);
    const std::size_t opened = line_count(dir / "opened.txt");
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, 3u) << read_file(dir / "opened.txt");
}

// The web data (local storage holds the service's access token) is private
// to the user whatever the umask: folders 0700, files 0600, after a run and
// after a restart.
TEST_F(HostileE2E, WebDataFoldersAndFilesArePrivate) {
    const mode_t old_mask = umask(022);
    client = start_client();
    umask(old_mask);
    wait_loaded("main");
    value_of("main", "localStorage.setItem('qox_access_token', 'hostile-e2e-token'); return true;");
    std::this_thread::sleep_for(3s);  // local storage reaches the disk a moment later
    client.stop();

    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        std::size_t files = 0;
        bool token = false;
        for (const fs::path& root : {dir / "data" / "varn-desktop", dir / "cache" / "varn-desktop"}) {
            ASSERT_TRUE(fs::is_directory(root)) << root;
            struct stat st {};
            ASSERT_EQ(lstat(root.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
                if (S_ISDIR(st.st_mode)) {
                    EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
                }
                if (!S_ISREG(st.st_mode)) continue;
                ++files;
                EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
                const std::string bytes = read_file(e.path());
                token = token || bytes.find("hostile-e2e-token") != std::string::npos ||
                        bytes.find(std::string("h\0o\0s\0t\0i\0l\0e\0", 14)) != std::string::npos;
            }
        }
        EXPECT_GT(files, 0u);
        EXPECT_TRUE(token) << "the token's storage file was not found";
    };
    check("after the first run");
    const mode_t again = umask(022);
    restart_client("client2");
    umask(again);
    wait_loaded("main");
    value_of("main", "localStorage.setItem('qox_refresh_token', 'again'); return true;");
    std::this_thread::sleep_for(3s);
    client.stop();
    check("after a restart");
}

// The events the overlay and the bridge take as the program's own word come
// from native code only: a page's emission of one is refused and reaches no
// window, while the page-to-page event of the card still goes through.
TEST_F(HostileE2E, PagesCannotSendTheProgramsOwnEvents) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    value_of("main", R"(
      window.__got = [];
      for (const e of ['varn-capture-complete', 'varn-capture-cancelled', 'varn-open-computer-access'])
        await S.listen(e, (ev) => window.__got.push(ev.event));
      return true;)");
    const std::string picture = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    struct Row {
        std::string call;
        std::string event;
    } rows[] = {
        {"S.emitTo('capture', 'varn-capture-image', {image: " + js(picture) +
             ", screenWidth: 1, screenHeight: 1, cursorX: 0, cursorY: 0, regions: []})",
         "varn-capture-image"},
        {"S.emitTo('capture', 'varn-capture-image', " + js(picture) + ")", "varn-capture-image"},
        {"S.emit('varn-capture-complete', " + js(picture) + ")", "varn-capture-complete"},
        {"S.emitTo('main', 'varn-capture-cancelled')", "varn-capture-cancelled"},
        {"S.emitTo('zorlet', 'varn-global-capture-request')", "varn-global-capture-request"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        Value r = eval("zorlet", "return await " + row.call + ";");
        EXPECT_EQ(r.value("err", ""), "event " + row.event + " is sent by the program only") << r.dump();
    }
    EXPECT_TRUE(eval("zorlet", "return await S.emitTo('main', 'varn-open-computer-access');").contains("v"));
    Value got = value_of("main", R"(
      const end = Date.now() + 3000;
      while (!window.__got.length && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      await new Promise((r) => setTimeout(r, 500));
      return window.__got;)");
    EXPECT_EQ(got.dump(), R"(["varn-open-computer-access"])");
    EXPECT_FALSE(viewable(window_of("capture", client.pid))) << "the overlay came up for a page's event";
}

// A load that fails or is refused leaves the page as it was: a service
// address that cannot be reached, a redirect to plain http, a redirect to
// another host. WebKit would put its own error page under the failed address
// in place of the page.
TEST_F(HostileE2E, FailedOrRefusedLoadsLeaveThePageAsItWas) {
    client = start_client();
    wait_loaded("main");
    value_of("main", "window.__kept = 'yes'; return true;");
    const std::string redirect = std::string(kService) + "/__hostile/redirect?to=";
    for (const std::string& target : {std::string("https://127.0.0.1:1/closed"),
                                     redirect + "http%3A%2F%2F127.0.0.1%3A18443%2Fapp",
                                     redirect + "https%3A%2F%2Flocalhost%3A18443%2Fapp"}) {
        SCOPED_TRACE(target);
        run_in("main", "location.href = " + js(target) + ";");
        Value after = value_of("main", R"(
          await new Promise((r) => setTimeout(r, 2000));
          return {kept: window.__kept || null, href: location.href};)");
        const Value as_it_was{{"kept", "yes"}, {"href", std::string(kService) + "/app"}};
        ASSERT_EQ(after.dump(), as_it_was.dump()) << read_file(dir / "client.err");
    }
    EXPECT_FALSE(find_report("main", "loaded", 1).has_value()) << "the page was loaded again";
    Value rights = eval("main", "return await S.invoke('list_grants', {});");
    EXPECT_TRUE(rights.contains("v")) << rights.dump();
}

}  // namespace
