#pragma once
// What every end-to-end test needs: the real client under the test X server,
// the loopback fake VARN service on free ports that it picks itself, the
// client pointed at that service through the environment, and the page
// snippets and reports through which the tests talk to the pages.
//
// Each fixture has ports of its own, so test runs on one machine (two clones,
// two engineers) do not meet on the service. A client left running by an
// earlier run would still poll whatever port it was given; should the system
// hand that port to us again, the fixture picks other ports.
#include "json/json.hpp"
#include "service_settings.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::json::Value;

inline constexpr auto kPageTimeout = 60s;  // a cold WebKit start can take a while
inline const char* const kMainTitle = "VARN · 联网桌面测试版";

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    return wait_until(cond, std::chrono::steady_clock::now() + timeout);
}

inline std::size_t line_count(const fs::path& p) {
    std::size_t n = 0;
    for (char c : read_file(p)) n += c == '\n';
    return n;
}

// A JS string literal for `s`.
inline std::string js(const std::string& s) { return Value(s).dump(); }

// What the desktop worker's status says once it is connected.
inline constexpr const char* kWorkerConnected = "本机桌面执行端已连接";

struct Child {
    pid_t pid = -1;
    std::optional<int> status;
    int stdin_fd = -1;  // the write end, with `stdin_pipe`

    // `cwd`, when given, is the child's working folder.
    static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                       const fs::path& out, const fs::path& err, bool stdin_pipe = false, const fs::path& cwd = {}) {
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
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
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

    void close_stdin() {
        if (stdin_fd >= 0) close(stdin_fd);
        stdin_fd = -1;
    }

    void stop() {
        close_stdin();
        if (pid > 0 && !status) {
            kill(pid, SIGTERM);
            if (!wait_exit(5s)) {
                kill(pid, SIGKILL);
                wait_exit(5s);
            }
        }
    }
};

inline std::string run_capture(const std::vector<std::string>& argv) {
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

// The colour of one screen pixel as "RRGGBB" (ImageMagick's text form).
inline std::string screen_pixel(int x, int y) {
    std::string out = run_capture({"import", "-window", "root", "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    auto hash = out.rfind('#');
    return hash == std::string::npos ? "" : out.substr(hash + 1, 6);
}

// "RRGGBB" channels each within `slack` of the other's.
inline bool colour_near(const std::string& a, const std::string& b, int slack) {
    if (a.size() != 6 || b.size() != 6) return false;
    for (int i = 0; i < 6; i += 2) {
        if (std::abs(std::stoi(a.substr(i, 2), nullptr, 16) - std::stoi(b.substr(i, 2), nullptr, 16)) > slack)
            return false;
    }
    return true;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// A window's place on the screen (its own area, inside the frame), as the X
// server reports it.
inline Rect geometry(const std::string& id) {
    std::string out = run_capture({"xwininfo", "-id", id});
    Rect r;
    std::istringstream in(out);
    auto field = [](const std::string& line, const char* name, int& v) {
        if (auto at = line.find(name); at != std::string::npos) v = std::atoi(line.c_str() + at + std::strlen(name));
    };
    for (std::string line; std::getline(in, line);) {
        field(line, "Absolute upper-left X:", r.x);
        field(line, "Absolute upper-left Y:", r.y);
        field(line, "Width:", r.w);
        field(line, "Height:", r.h);
    }
    return r;
}

inline bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The client knows one WMS port, so the runs on this machine that start the
// WMS program's stand-in there take turns on it: the turn is a lock on a
// file every run names alike, held until this goes.
class WmsPortTurn {
public:
    WmsPortTurn() : fd_(open("/tmp/varn-e2e-wms-17254.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
    ~WmsPortTurn() {
        if (fd_ >= 0) close(fd_);
    }
    WmsPortTurn(const WmsPortTurn&) = delete;
    WmsPortTurn& operator=(const WmsPortTurn&) = delete;

    // Waits up to `bound` for the turn (another run's WMS test holds it for
    // a minute or so).
    bool take(std::chrono::milliseconds bound) {
        return fd_ >= 0 && wait_until([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, bound);
    }

private:
    int fd_;
};

inline bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0) return false;
    // A zombie is gone for our purpose.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

// Desktop clients on this machine, other than `own`, whose service origin
// (from their environment) is on one of `ports` of the loopback host: each
// would poll this test's service and run the snippets left for its pages.
// Their pid and data directory, for the failure message.
inline std::string clients_on(const std::vector<int>& ports, pid_t own = -1) {
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.filename() != "varn-desktop") continue;
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid == own || !process_alive(pid)) continue;
        std::string env = read_file(entry.path() / "environ"), data, origin;
        for (std::size_t at = 0; at < env.size();) {
            auto end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            std::string_view kv(env.data() + at, end - at);
            if (kv.starts_with("XDG_DATA_HOME=")) data = kv.substr(14);
            if (kv.starts_with("VARN_SERVICE_ORIGIN=")) origin = kv.substr(20);
            at = end + 1;
        }
        for (int port : ports) {
            if (origin == "https://127.0.0.1:" + std::to_string(port))
                found += "pid " + std::to_string(pid) + " (XDG_DATA_HOME=" + data + ") ";
        }
    }
    return found;
}

// A process that ends with the test process, also when that one is killed
// (a ctest time-out): `keep_fd`, when set, becomes its descriptor 3.
inline pid_t spawn_tied(const std::vector<std::string>& argv, const fs::path& log, int keep_fd = -1) {
    std::vector<std::string> argv_store = argv;
    std::vector<char*> args;
    for (auto& s : argv_store) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here: the test process has threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null_in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (null_in < 0 || out < 0) _exit(127);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (keep_fd >= 0) dup2(keep_fd, 3);
    execvp(args[0], args.data());
    _exit(127);
}

inline void stop_tied(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    Child c;
    c.pid = pid;
    if (!c.wait_exit(5s)) {
        kill(pid, SIGKILL);
        c.wait_exit(5s);
    }
    pid = -1;
}

// An X server of the test's own (Xvfb, on a display number it picks itself)
// with a managing window manager, named in DISPLAY of the test process so
// that the client and every helper the test starts draw there: tests running
// side by side never share the focus, the screen or the clipboard. The wake
// channels of the client go to a runtime directory of the test's own as well.
class PrivateDisplay {
public:
    PrivateDisplay() = default;
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    ~PrivateDisplay() { stop(); }

    // Empty when ready, else why not.
    std::string start(const fs::path& dir) {
        fs::path runtime = dir / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
        server_ = spawn_tied({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                             dir / "xvfb.log", fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto end = std::chrono::steady_clock::now() + 20s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (server_ <= 0 || number.find('\n') == std::string::npos)
            return "Xvfb named no display: " + read_file(dir / "xvfb.log");
        number.erase(number.find('\n'));
        save("DISPLAY");
        save("XDG_RUNTIME_DIR");
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The number can come before the server takes connections, and a
        // window manager that finds no display gives up at once: wait for
        // the server, and start the manager again should it still give up.
        if (!wait_until([] { return !run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).empty(); }, 20s))
            return "Xvfb does not answer on :" + number + ": " + read_file(dir / "xvfb.log");
        // Tests expect a managing window manager from their first window on.
        const fs::path log = dir / "openbox.log";
        if (!wait_until(
                [&] {
                    if (manager_ > 0 && waitpid(manager_, nullptr, WNOHANG) == manager_) manager_ = -1;
                    if (manager_ <= 0) manager_ = spawn_tied({"openbox"}, log);
                    return run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                           std::string::npos;
                },
                20s))
            return "openbox does not manage the display :" + number + ": " + read_file(log);
        return "";
    }

    // The X server's process (the display goes when it ends).
    pid_t server() const { return server_; }

    void stop() {
        stop_tied(manager_);
        stop_tied(server_);
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        saved_.clear();
    }

private:
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::map<std::string, std::optional<std::string>> saved_;
};

// The lines of `text` that hold `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// What the client prints when a page's web process ended and the window
// reloads its page.
inline constexpr const char* kWebProcessEnded = "web process ended";

// The core dumps below `root`: files named "core" or "core.*".
inline std::vector<fs::path> core_files(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(ec) && (name == "core" || name.starts_with("core."))) out.push_back(it->path());
    }
    return out;
}

// The kernel's core pattern, which decides where core dumps go: a plain
// name lands in the dumping process's working folder, an absolute one in
// its folder, and "|program" goes to that program (systemd-coredump keeps
// them for coredumpctl).
inline std::string core_pattern() { return run_capture({"cat", "/proc/sys/kernel/core_pattern"}); }

// The core dumps of the processes `pids` that an absolute core pattern put
// in its folder (the pattern must name the pid, %p or %P, to tell them from
// other programs' dumps).
inline std::vector<fs::path> pattern_core_files(const std::set<pid_t>& pids) {
    const std::string pattern = core_pattern();
    if (!pattern.starts_with("/") ||
        (pattern.find("%p") == std::string::npos && pattern.find("%P") == std::string::npos))
        return {};
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(pattern).parent_path(), ec)) {
        // The pid stands alone between separators in the name.
        const std::string name = e.path().filename().string();
        for (pid_t pid : pids) {
            const std::string p = std::to_string(pid);
            for (auto at = name.find(p); at != std::string::npos; at = name.find(p, at + 1)) {
                const bool left = at == 0 || !std::isdigit(static_cast<unsigned char>(name[at - 1]));
                const bool right =
                    at + p.size() == name.size() || !std::isdigit(static_cast<unsigned char>(name[at + p.size()]));
                if (left && right) {
                    out.push_back(e.path());
                    break;
                }
            }
        }
    }
    return out;
}

// The processes whose parent is one of `parents`.
inline std::set<pid_t> children_of(const std::set<pid_t>& parents) {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && parents.count(ppid))
            out.insert(std::atoi(name.c_str()));
    }
    return out;
}

// The web processes among the children of `parent` (those WebKit started).
inline std::set<pid_t> web_processes_of(pid_t parent) {
    std::set<pid_t> out;
    for (pid_t pid : children_of({parent}))
        if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) out.insert(pid);
    return out;
}

// The backtraces of the core dumps `files` (by default those below `root`),
// each by gdb on the program that dumped it; where none was kept, that says
// so with the system's core pattern.
inline std::string core_backtraces(const fs::path& root, std::vector<fs::path> files = {}) {
    std::string out;
    if (files.empty()) files = core_files(root);
    for (const auto& file : files) {
        const std::string core = file.string();
        // gdb names the program from the core ("Core was generated by `PATH ARGS'").
        std::string head = run_capture({"timeout", "60", "gdb", "-batch", "-nx", "-c", core});
        std::string program;
        if (auto at = head.find("generated by `"); at != std::string::npos) {
            program = head.substr(at + 14);
            program = program.substr(0, program.find_first_of(" '"));
        }
        out += "core dump " + core + " of " + (program.empty() ? "an unknown program" : program) + ":\n";
        if (program.empty() || !fs::exists(program)) {
            out += head + "\n";
            continue;
        }
        // The thread that took the signal first: with every thread's
        // backtrace after it, the cut below would otherwise drop it, as gdb
        // lists that thread last.
        std::string bt =
            run_capture({"timeout", "120", "gdb", "-batch", "-nx", "-ex", "echo the thread that ended it:\\n", "-ex",
                         "bt 40", "-ex", "echo every thread:\\n", "-ex", "thread apply all bt 40", program, core});
        // gdb's line for each thread it finds says nothing the backtrace
        // does not.
        std::string kept;
        for (const auto& line : lines_with(bt, "")) {
            if (!line.starts_with("[New LWP")) kept += line + "\n";
        }
        bt = kept.size() > 60000 ? kept.substr(0, 60000) + "\n[backtrace cut]" : kept;
        out += bt + "\n";
    }
    if (out.empty())
        out = "no core dump kept under " + root.string() + " (kernel core_pattern: " + core_pattern() + ")\n";
    return out;
}

// Core dumps are allowed up to the hard limit while a child is started, so
// the client and the web processes it starts keep theirs; the test process
// itself keeps its own limit.
class CoreDumpsAllowed {
public:
    CoreDumpsAllowed() {
        if (getrlimit(RLIMIT_CORE, &saved_) != 0) return;
        rlimit raised = saved_;
        raised.rlim_cur = raised.rlim_max;
        ok_ = setrlimit(RLIMIT_CORE, &raised) == 0;
    }
    ~CoreDumpsAllowed() {
        if (ok_) setrlimit(RLIMIT_CORE, &saved_);
    }
    CoreDumpsAllowed(const CoreDumpsAllowed&) = delete;
    CoreDumpsAllowed& operator=(const CoreDumpsAllowed&) = delete;

private:
    rlimit saved_{};
    bool ok_ = false;
};

class ClientFixture : public ::testing::Test {
protected:
    // `name` tells the test's temporary folder apart: /tmp/varn-NAME-e2e.*
    explicit ClientFixture(std::string name, std::chrono::milliseconds step = 20s)
        : name_(std::move(name)), step_timeout(step) {}
    // Whatever a test's own tear-down left running ends before its display.
    ~ClientFixture() override {
        client.stop();
        service.stop();
    }

    fs::path dir;
    Child service;
    Child client;
    std::map<std::string, int> next_cmd;
    int next_eval = 0;
    const std::string name_;
    const std::chrono::milliseconds step_timeout;
    PrivateDisplay display_;
    std::vector<std::string> client_tags_;  // of the clients started, for their standard error
    bool web_process_ends_reported_ = false;
    std::set<pid_t> helper_pids_;  // processes the clients started, seen so far
    std::chrono::steady_clock::time_point helper_pids_noted_{};
    // The fake service: its origin (the client's), and a second origin of the
    // same host for frames.
    int port = 0;
    int frame_port = 0;
    std::string origin;
    std::string frame_origin;

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        start_service();
    }

    void TearDown() override {
        // A web process that ended under the test is that test's failure,
        // also when every step still passed after the reload.
        if (!web_process_ends_reported_) {
            if (std::string ended = unexpected_web_process_ends(); !ended.empty()) ADD_FAILURE() << ended;
        }
        client.stop();
        service.stop();
        display_.stop();
        if (!HasFailure() && !dir.empty()) fs::remove_all(dir);
    }

    // The test's own folder (the scenario directory of the fake service) and
    // its own X display.
    void make_dir() {
        for (const char* tool : {"Xvfb", "openbox", "xprop"}) {
            if (run_capture({"sh", "-c", std::string("command -v ") + tool}).empty())
                GTEST_SKIP() << "needs " << tool << " for a display of the test's own";
        }
        std::string tmpl = "/tmp/varn-" + name_ + "-e2e.XXXXXX";
        dir = fs::canonical(mkdtemp(tmpl.data()));
        fs::create_directories(dir / "data");
        std::string failed = display_.start(dir);
        ASSERT_TRUE(failed.empty()) << failed;
    }

    // Starts the fake service on two free ports (it binds port 0 and says
    // which it got), with `extra` arguments.
    void start_service(const std::vector<std::string>& extra = {}) {
        std::string stray;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::vector<std::string> argv = {VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/varn_service.py",
                                             "--port",         "0",
                                             "--frame-port",   "0",
                                             "--scenario-dir", dir.string(),
                                             "--cert",         VARN_TEST_CERT,
                                             "--key",          VARN_TEST_KEY};
            argv.insert(argv.end(), extra.begin(), extra.end());
            service = Child::spawn(argv, {}, dir / "service.out", dir / "service.err");
            std::istringstream ready;
            ASSERT_TRUE(wait_until(
                [&] {
                    std::string out = read_file(dir / "service.out");
                    if (out.find('\n') == std::string::npos) return false;
                    ready.str(out);
                    return true;
                },
                20s))
                << read_file(dir / "service.err");
            std::string word;
            ready >> word >> port >> frame_port;
            ASSERT_TRUE(word == "ready" && port > 0 && frame_port > 0) << read_file(dir / "service.out");
            stray = clients_on({port, frame_port});
            if (stray.empty()) break;
            service.stop();
            service = Child();
        }
        ASSERT_TRUE(stray.empty()) << "desktop clients of earlier runs poll every free port we got: " << stray;
        origin = "https://127.0.0.1:" + std::to_string(port);
        frame_origin = "https://127.0.0.1:" + std::to_string(frame_port);
    }

    // The reports of the frame page served on `p` come from this page name.
    static std::string frame_who(int p) { return "frame-" + std::to_string(p); }

    // The client's data, cache and settings (WebKit's disk cache, GTK's
    // file chooser settings) are the test's own: tests running side by side,
    // here or in another run on the machine, never share them.
    virtual std::map<std::string, std::string> client_env() const {
        return {{"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"NO_AT_BRIDGE", "1"},
                {"VARN_SERVICE_ORIGIN", origin}};
    }

    // The client runs in the folder "cores" of the test's folder, where its
    // core dumps and those of its web processes land (the kernel's core
    // pattern here is a plain file name, taken relative to that folder).
    Child start_client(const std::string& tag = "client") {
        fs::create_directories(dir / "cores");
        client_tags_.push_back(tag);
        CoreDumpsAllowed cores;
        return Child::spawn({VARN_CLIENT}, client_env(), dir / (tag + ".out"), dir / (tag + ".err"), false,
                            dir / "cores");
    }

    // A test that ends the web process on purpose (a redirect to a file:
    // address does) says so; any other end of a web process fails the test.
    bool web_process_ends_on_purpose = false;

    // The clients' lines saying that a web process ended, unless the test
    // ends it on purpose.
    std::string unexpected_web_process_end_lines() const {
        if (web_process_ends_on_purpose) return "";
        std::string said;
        for (const auto& tag : client_tags_) {
            for (const auto& line : lines_with(read_file(dir / (tag + ".err")), kWebProcessEnded))
                said += "  " + tag + ": " + line + "\n";
        }
        return said;
    }

    // Empty, or why the web process ending under the test fails it: the
    // client's lines about it, its whole standard error and the backtraces
    // of the core dumps kept. Told in full once; later it only says so.
    std::string unexpected_web_process_ends() {
        const std::string said = unexpected_web_process_end_lines();
        if (said.empty()) return "";
        if (web_process_ends_reported_) return "a web process ended under the test (told above)";
        web_process_ends_reported_ = true;
        // The web process that crashed may still be writing its core.
        auto cores = [&] {
            auto files = core_files(dir);
            for (auto& f : pattern_core_files(helper_pids_)) files.push_back(f);
            return files;
        };
        wait_until([&] { return !cores().empty(); }, 10s);
        std::string out = "a web process ended under the test and its page reloaded:\n" + said;
        for (const auto& tag : client_tags_) out += "--- " + tag + ".err:\n" + read_file(dir / (tag + ".err"));
        return out + "--- " + core_backtraces(dir, cores());
    }

    // Notes the processes the client has started (its web and network
    // processes), now and then, so that their core dumps can be told from
    // other programs' where the core pattern puts them all in one folder.
    void note_client_processes() {
        const auto now = std::chrono::steady_clock::now();
        if (client.pid <= 0 || now - helper_pids_noted_ < 1s) return;
        helper_pids_noted_ = now;
        for (pid_t pid : children_of({client.pid})) helper_pids_.insert(pid);
    }

    // Saves what the screen shows beside the test's log and says where,
    // with the title of the focused window: for a step that did not take.
    std::string screen_note(const std::string& label) {
        const fs::path shot = dir / (label + ".png");
        run_capture({"import", "-window", "root", shot.string()});
        return "focused window: \"" + active_title() +
               "\"; screen: " + (fs::exists(shot) ? shot.string() : "(no screenshot)");
    }

    // A request to the fake service (its test hooks), as curl prints the answer.
    std::string service_request(const std::string& path, const std::optional<std::string>& post = std::nullopt) const {
        if (!post) return run_capture({"curl", "-ksS", origin + path});
        return run_capture({"curl", "-ksS", "-X", "POST", "--data-binary", *post, origin + path});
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

    // Waits `timeout` (0: the fixture's step time) for that report.
    // A web process that ends meanwhile (unless the test ends it on
    // purpose) fails the wait at once, saying so.
    Value wait_report(const std::string& who, const std::string& t, std::chrono::milliseconds timeout = 0ms,
                      std::size_t skip = 0) {
        return wait_report_unless(who, t, timeout, skip, [] { return std::string(); });
    }

    // The same; `lost` names a reason the report can no longer come (empty
    // while it still can), which ends the wait as a failure.
    Value wait_report_unless(const std::string& who, const std::string& t, std::chrono::milliseconds timeout,
                             std::size_t skip, const std::function<std::string()>& lost) {
        if (timeout == 0ms) timeout = step_timeout;
        std::optional<Value> found;
        std::string why;
        wait_until(
            [&] {
                if ((found = find_report(who, t, skip))) return true;
                note_client_processes();
                why = unexpected_web_process_end_lines().empty() ? lost() : unexpected_web_process_ends();
                return !why.empty();
            },
            timeout);
        if (!found) {
            if (why.empty()) why = "none within " + std::to_string(timeout.count()) + " ms";
            ADD_FAILURE() << "no report " << t << " from " << who << ": " << why << "\nclient stderr:\n"
                          << read_file(dir / "client.err") << "\nreports:\n"
                          << read_file(dir / "reports.jsonl");
            return Value();
        }
        return *found;
    }

    // The position in the reports of the `n`th (from 0) report of type `t`
    // from `who`, if there is one.
    std::optional<std::size_t> report_index(const std::vector<Value>& all, const std::string& who, const std::string& t,
                                            std::size_t n = 0) const {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].value("who", "") == who && all[i].value("t", "") == t && n-- == 0) return i;
        }
        return std::nullopt;
    }

    // How many times the page `who` has loaded so far.
    std::size_t loads_of(const std::string& who) const {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.value("who", "") == who && r.value("t", "") == "loaded";
        return n;
    }

    // Runs `code` in the page `who`, which makes that page load anew (a
    // sign-in that reloads, a step to another address), and waits for the
    // new load. The page says it is about to run it first, so no report
    // races the unload.
    void run_then_reload(const std::string& who, const std::string& code) {
        const std::size_t loads = loads_of(who);
        const std::string tag = "act-" + std::to_string(next_eval++);
        run_in(who, "await T.report({t: '" + tag + "'});\n" + code);
        ASSERT_TRUE(wait_report(who, tag).is_object()) << "the page " << who << " did not take the step";
        wait_loaded(who, loads);
    }

    // Leaves a snippet for the page `who` (the body of an async function of T, S).
    void run_in(const std::string& who, const std::string& code) {
        int n = next_cmd[who]++;
        auto tmp = dir / ("cmd-" + who + ".tmp");
        write_file(tmp, code);
        fs::rename(tmp, dir / ("cmd-" + who + "-" + std::to_string(n) + ".js"));
    }

    // Runs `body` (an async function body) in the page `who`; the report holds
    // its value as "v" or its failure text as "err". A body that waits
    // for a condition waits with T.until (tests/fakes/varn_service.py).
    // A page that loads anew while the snippet runs (its document gone, and
    // the new one going on with the next snippet) fails the wait at once,
    // saying so, instead of waiting out the time for a report that cannot
    // come.
    Value eval(const std::string& who, const std::string& body, std::chrono::milliseconds timeout = 0ms) {
        std::string tag = "ev-" + std::to_string(next_eval++);
        run_in(who, "await T.report({t: '" + tag + "-run'});\ntry { const v = await (async () => {\n" + body +
                        "\n})(); await T.report({t: '" + tag +
                        "', v: v === undefined ? null : v}); } catch (e) { await T.report({t: '" + tag +
                        "', err: (e && e.message !== undefined) ? String(e.message) : e}); }");
        // A report sent just before the unload may still be on its way
        // when the new document has said it loaded: it gets a moment more.
        std::optional<std::chrono::steady_clock::time_point> reloaded_at;
        return wait_report_unless(who, tag, timeout, 0, [&]() -> std::string {
            const auto all = reports();
            const auto started = report_index(all, who, tag + "-run");
            if (!started) return "";
            bool reloaded = false;
            for (std::size_t i = *started + 1; i < all.size(); ++i)
                reloaded |= all[i].value("who", "") == who && all[i].value("t", "") == "loaded";
            if (!reloaded) return "";
            const auto now = std::chrono::steady_clock::now();
            if (!reloaded_at) reloaded_at = now;
            if (now - *reloaded_at < 3s) return "";
            return "the page " + who + " loaded anew while it ran the snippet, so its report was lost";
        });
    }

    // A snippet that waits in the page until `test` (a JS expression) holds,
    // then yields `value` (null when it never held).
    static std::string when(const std::string& test, const std::string& value) {
        return "return (await T.until(() => (" + test + "), 50000)) ? (" + value + ") : null;";
    }

    // The value of `body`, failing the test when it threw.
    Value value_of(const std::string& who, const std::string& body, std::chrono::milliseconds timeout = 0ms) {
        Value r = eval(who, body, timeout);
        EXPECT_FALSE(r.contains("err")) << r.dump();
        return r.is_object() && r.contains("v") ? r["v"] : Value();
    }

    // Signs "main" in with the service token `token`; the desktop worker
    // registers and must report itself connected, for the account `owner`.
    void connect_worker(const std::string& token, const std::string& owner) {
        Value status = value_of("main",
                                "sessionStorage.setItem('qox_access_token', " + js(token) + R"();
          await T.until(() => window.__TARVO_AGENT_STATUS__ && window.__TARVO_AGENT_STATUS__.text === )" +
                                    js(kWorkerConnected) + R"(, 25000);
          return window.__TARVO_AGENT_STATUS__ || null;)",
                                32s);
        ASSERT_TRUE(status.is_object()) << read_file(dir / "client.err");
        ASSERT_EQ(status.value("text", ""), kWorkerConnected) << status.dump();
        ASSERT_EQ(status.value("owner", ""), owner) << status.dump();
    }

    // The system browser, as GIO finds it: the default handler of https and
    // http URLs is a script that records the address (in opened.txt) and the
    // time it started (in opened-at.txt), and fetches it. The client needs XDG_CONFIG_HOME set to the test's config.
    void install_browser_stand_in() {
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        fs::path script = dir / "browser.sh";
        write_file(script, "#!/bin/sh\necho \"$1\" >> '" + (dir / "opened.txt").string() + "'\ndate +%s.%N >> '" +
                               (dir / "opened-at.txt").string() + "'\nexec curl -ksS -o /dev/null \"$1\"\n");
        fs::permissions(script, fs::perms::owner_all);
        write_file(dir / "data" / "applications" / "varn-road-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Road Browser\nExec=" + script.string() +
                       " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
        write_file(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=varn-road-browser.desktop\n"
                   "x-scheme-handler/http=varn-road-browser.desktop\n");
    }

    std::string window_of(const std::string& role, pid_t pid) {
        std::string id;
        wait_until(
            [&] {
                id = run_capture({VARN_X_HELPER, "find", role, std::to_string(pid)});
                return !id.empty();
            },
            step_timeout);
        return id.substr(0, id.find('\n'));
    }

    bool viewable(const std::string& id) { return run_capture({VARN_X_HELPER, "viewable", id}) == "1"; }
    std::string active_title() { return run_capture({VARN_X_HELPER, "active-title"}); }
    void keys(const std::string& combo) { run_capture({"xdotool", "key", "--clearmodifiers", combo}); }

    void wait_loaded(const std::string& who, std::size_t skip = 0) {
        Value r = wait_report(who, "loaded", kPageTimeout, skip);
        ASSERT_TRUE(r.is_object()) << "client exit: " << client.wait_exit(0ms).value_or(-1)
                                   << "\nclient.out: " << read_file(dir / "client.out");
        ASSERT_EQ(r.value("shell", ""), "object") << r.dump();
        ASSERT_TRUE(r.value("desktop", false)) << r.dump();
    }
};

}  // namespace varn::e2e
