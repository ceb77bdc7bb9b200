// The Alt+Q screenshot road through the real program under the test X server
// (Xvfb + openbox), against the loopback fake VARN service: the shortcut
// opens the overlay over the frozen screen, the real pointer picks a window,
// the overlay page copies the crop to the clipboard and hands it to every
// window. The clipboard is read with xclip, the screen with ImageMagick.
#include "json/json.hpp"
#include "util/base64.hpp"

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

class CaptureE2E : public ::testing::Test {
protected:
    fs::path dir;
    Child service;
    Child client;
    std::map<std::string, int> next_cmd;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
        char tmpl[] = "/tmp/varn-capture-e2e.XXXXXX";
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


// The colour of one screen pixel as "RRGGBB" (ImageMagick's text form).
std::string screen_pixel(int x, int y) {
    std::string out = run_capture({"import", "-window", "root", "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    auto hash = out.rfind('#');
    return hash == std::string::npos ? "" : out.substr(hash + 1, 6);
}

// Bytes a command writes to standard output, unaltered.
std::string run_bytes(const std::string& shell_command) {
    std::string out;
    if (FILE* p = popen(shell_command.c_str(), "r")) {
        char buf[65536];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    return {be(16), be(20)};
}

constexpr const char* kPngPrefix = "data:image/png;base64,";
constexpr const char* kFrameBlue = "43C8FF";     // the selection frame's border
constexpr const char* kToolbarFill = "101923";   // the toolbar behind its buttons

// Alt+Q while "main" has the focus: the overlay shows the frozen screen with
// the main window framed under the pointer; a click locks it and shows the
// toolbar; Enter crops, copies and completes. The clipboard then holds the
// PNG, both pages get "varn-capture-complete" with it, the overlay hides and
// the focus goes back to "main". A second Alt+Q left with Esc ends with
// "varn-capture-cancelled".
TEST_F(CaptureE2E, AltQSelectsAWindowCopiesAndCompletes) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    const std::string listen = R"(
      for (const name of ['varn-capture-complete', 'varn-capture-cancelled']) {
        await S.listen(name, function (e) {
          const p = e.payload;
          T.report({t: e.event, kind: p === null ? 'null' : typeof p, payload: typeof p === 'string' ? p : null});
        });
      }
      T.report({t: 'listening'});
    )";
    run_in("main", listen + "T.report({t: 'layout', v: await S.invoke('get_capture_layout', {})});");
    run_in("zorlet", listen);
    wait_report("zorlet", "listening");
    Value layout = wait_report("main", "layout")["v"];
    ASSERT_TRUE(layout.is_object()) << layout.dump();
    // The main window, as the overlay will frame it (screen pixels; the
    // overlay covers the primary screen one to one).
    Value main_region;
    for (const auto& r : layout["regions"]) {
        if (r.value("title", "") == kMainTitle) main_region = r;
    }
    ASSERT_TRUE(main_region.is_object()) << layout.dump();
    const int x = main_region["x"].get<int>(), y = main_region["y"].get<int>();
    const int w = main_region["width"].get<int>(), h = main_region["height"].get<int>();
    const int screen_w = layout["screenWidth"].get<int>(), screen_h = layout["screenHeight"].get<int>();
    run_capture({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)});

    keys("alt+q");
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == "VARN Screenshot"; }, kStepTimeout)) << active_title();
    // Once the screenshot has loaded, the pointer's window is framed.
    EXPECT_TRUE(wait_until([&] { return screen_pixel(x, y + h / 2) == kFrameBlue; }, kPageTimeout))
        << screen_pixel(x, y + h / 2);

    // A click locks the window and brings the toolbar, right-aligned with the
    // frame, below it or (no room) above it.
    run_capture({"xdotool", "click", "1"});
    const int toolbar_right = std::min(x + w, screen_w - 8);
    const bool room_below = y + h + 10 + 60 <= screen_h - 8;  // the toolbar is under 60 px high
    // In its right padding, clear of the rounded corners.
    const int probe_y = room_below ? y + h + 10 + 20 : y - 10 - 20;
    EXPECT_TRUE(wait_until([&] { return screen_pixel(toolbar_right - 4, probe_y) == kToolbarFill; }, kStepTimeout))
        << screen_pixel(toolbar_right - 4, probe_y);
    if (const char* keep = std::getenv("VARN_E2E_SCREENSHOT")) {
        run_capture({"import", "-window", "root", keep});
    }

    keys("Return");
    Value done_main = wait_report("main", "varn-capture-complete");
    Value done_zorlet = wait_report("zorlet", "varn-capture-complete");
    const std::string url = done_main.value("payload", "");
    ASSERT_EQ(url.rfind(kPngPrefix, 0), 0u) << url.substr(0, 64);
    EXPECT_EQ(done_zorlet.value("payload", ""), url);
    auto png = varn::util::base64_decode(std::string_view(url).substr(std::string_view(kPngPrefix).size()));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>(w, h)));

    // The desktop owns CLIPBOARD with exactly these bytes as image/png.
    EXPECT_NE(run_capture({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}).find("image/png"),
              std::string::npos);
    EXPECT_TRUE(*png == run_bytes("xclip -selection clipboard -t image/png -o 2>/dev/null"))
        << "the clipboard does not hold the completed image";

    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    EXPECT_FALSE(find_report("main", "varn-capture-cancelled"));

    // Again, and leave with Esc.
    keys("alt+q");
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == "VARN Screenshot"; }, kStepTimeout)) << active_title();
    keys("Escape");
    EXPECT_EQ(wait_report("main", "varn-capture-cancelled").value("kind", ""), "null");
    EXPECT_EQ(wait_report("zorlet", "varn-capture-cancelled").value("kind", ""), "null");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    EXPECT_FALSE(find_report("main", "varn-capture-complete", 1));
    // The clipboard still holds the first image.
    EXPECT_TRUE(*png == run_bytes("xclip -selection clipboard -t image/png -o 2>/dev/null"));
}

}  // namespace
