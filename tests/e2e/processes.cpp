/*
 * Provides the end-to-end tests' process helpers: 50 ms polling loops with deadlines, scans of
 * /proc, and two ways to start programs. Child::spawn uses posix_spawn with an adjusted
 * environment and output files; its wait_exit and stop reap the child. spawn_tied forks a helper
 * that gets SIGTERM when this process dies, and stop_tied ends it through Child::wait_exit.
 * WmsPortTurn makes runs in separate processes take turns through an flock on a fixed file, into
 * which the holder writes its pid and test name.
 */
#include "e2e/processes.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace varn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::testing::read_file;

// Polls every 50 ms until the deadline, then checks once more, so a condition that turns true
// during the last sleep still counts.
bool wait_until(const std::function<bool()>& cond, std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    return wait_until(cond, std::chrono::steady_clock::now() + timeout);
}

::testing::AssertionResult never_within(std::chrono::milliseconds span, const std::string& what,
                                        const std::function<bool()>& happened) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + span;
    // The check comes before the end test, so an event seen right at the end still fails; the
    // message says how far into the watch it was seen.
    for (auto now = start;; now = std::chrono::steady_clock::now()) {
        if (happened()) {
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            return ::testing::AssertionFailure()
                   << what << ": seen " << at.count() << " ms into a watch of " << span.count() << " ms";
        }
        if (now >= end) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(50ms);
    }
}

// Succeeds once read returns the same text for quiet in a row, each change restarting the period:
// with quiet 1 s, a value that changes at 3 s and then stays succeeds at about 4 s.
bool unchanged_for(std::chrono::milliseconds quiet, const std::function<std::string()>& read,
                   std::chrono::milliseconds timeout) {
    std::string last = read();
    auto since = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
            std::string now = read();
            if (now != last) {
                last = std::move(now);
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= quiet;
        },
        timeout);
}

std::vector<pid_t> working_in(const fs::path& folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A cwd link that can't be read yields an empty path here, so such processes are left out.
        if (fs::read_symlink(entry.path() / "cwd", ec) == folder) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The child's environment is this process's with any variable named in extra_env replaced rather
// than repeated.
Child Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                   const fs::path& out, const fs::path& err, bool stdin_pipe, const fs::path& cwd) {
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
        // Without a pipe, stdin is /dev/null, so a child reading input sees end of file at once.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    Child c;
    // args[0] is used as a path, since posix_spawn does not search PATH; a failed spawn leaves pid
    // at -1, which wait_exit and stop treat as nothing to do.
    int rc = posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) c.pid = -1;
    // The child got the read end as descriptor 0, so the parent closes its copy and keeps only the
    // write end.
    if (stdin_pipe) {
        close(pipefd[0]);
        c.stdin_fd = pipefd[1];
    }
    return c;
}

// A cached status returns at once; a death by signal becomes 128 plus the signal, so SIGTERM (15)
// gives 143.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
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

void Child::close_stdin() {
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
}

// Closing stdin first lets a child reading it see end of file; SIGKILL follows only if SIGTERM has
// not ended it within 5 s.
void Child::stop() {
    close_stdin();
    if (pid > 0 && !status) {
        kill(pid, SIGTERM);
        if (!wait_exit(5s)) {
            kill(pid, SIGKILL);
            wait_exit(5s);
        }
    }
}

// Each argument is single-quoted, an inner quote written as '\'' (end quote, literal quote,
// reopen), so it's becomes 'it'\''s'; errors are dropped and trailing newlines and spaces trimmed.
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

namespace {
constexpr const char* kWmsTurnFile = "/tmp/varn-e2e-wms-17254.lock";
}  // namespace

WmsPortTurn::WmsPortTurn() : fd_(open(kWmsTurnFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}

WmsPortTurn::~WmsPortTurn() {
    if (fd_ >= 0) close(fd_);
}

// Tries a non-blocking exclusive lock every 50 ms up to bound; once held, the file's text is
// replaced with this run's pid and test name for holder to report. The lock lasts until the
// destructor closes the descriptor.
bool WmsPortTurn::take(std::chrono::milliseconds bound) {
    if (fd_ < 0 || !wait_until([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, bound)) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string mark = "pid " + std::to_string(getpid()) + ", test " +
                             (test ? std::string(test->test_suite_name()) + "." + test->name() : "?") + "\n";
    // Unwritten, only a waiting run's message lacks the name.
    const bool named = ftruncate(fd_, 0) == 0 && pwrite(fd_, mark.data(), mark.size(), 0) > 0;
    static_cast<void>(named);
    return true;
}

std::string WmsPortTurn::holder() const {
    std::string text = read_file(kWmsTurnFile);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text.empty() ? "a run that did not say who it is" : text;
}

// The state letter is read after the last ')' because the command name inside the parentheses may
// itself contain spaces or parentheses.
bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0) return false;
    // A zombie is gone for our purpose.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

std::string clients_on(const std::vector<int>& ports, pid_t own) {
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

// Forks instead of using posix_spawn so the child can arm PR_SET_PDEATHSIG; the getppid check
// catches a parent that died before it was armed. Output and errors go to log, stdin to /dev/null,
// keep_fd to descriptor 3; 127 marks a failed setup or exec.
pid_t spawn_tied(const std::vector<std::string>& argv, const fs::path& log, int keep_fd) {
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

void stop_tied(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    Child c;
    c.pid = pid;
    if (!c.wait_exit(5s)) {
        kill(pid, SIGKILL);
        c.wait_exit(5s);
    }
    // Reset so a second call does nothing.
    pid = -1;
}

std::set<pid_t> children_of(const std::set<pid_t>& parents) {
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
        // State and parent pid follow the last ')'; a process gone mid-scan gives empty text and
        // is skipped.
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && parents.count(ppid))
            out.insert(std::atoi(name.c_str()));
    }
    return out;
}

std::set<pid_t> web_processes_of(pid_t parent) {
    std::set<pid_t> out;
    for (pid_t pid : children_of({parent}))
        if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) out.insert(pid);
    return out;
}

}  // namespace varn::e2e
