// Linux jobs: a cgroup v2 group per child tree, with a process-group
// fallback. See job.hpp for the model.
//
// The child side of a spawn runs between clone3 and execve in a copy of a
// multi-threaded process, so it may only make async-signal-safe calls: every
// string, array and path it needs is prepared before the clone.
#include "controlled_process/job.hpp"

#include "controlled_process/texts.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/sched.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace fs = std::filesystem;

namespace varn::controlled_process {

namespace {

constexpr std::string_view kJobsPrefix = "varn-jobs-";
constexpr std::string_view kDesktopPrefix = "varn-desktop-";
// How long the end of a job waits for its group to report no process.
constexpr auto kGroupEmptyWait = std::chrono::seconds(10);
// How long the program's end waits for the kernel to empty the killed job
// groups before removing them: killed processes are gone within
// milliseconds, and one stuck in the kernel must not hold the exit.
constexpr auto kExitGroupWait = std::chrono::milliseconds(500);
// Passes over the process table that the fallback makes to find a tree.
constexpr int kSweepRounds = 50;

std::string errno_text(int e) { return util::os_error_text(e); }

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Gives fd a number of at least 3, so that dup2 onto 0..2 in the child never
// meets a descriptor that is its own target.
int raise_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool write_file(const fs::path& path, std::string_view text, int* error = nullptr) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        if (error) *error = n < 0 ? e : EIO;
        return false;
    }
    return true;
}

std::string read_small_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The start time of a process in clock ticks since boot (field 22 of its
// stat file), which tells a live process from a later one with the same id.
std::string process_start_time(const std::string& pid) {
    const std::string stat = read_small_file("/proc/" + pid + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return {};
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    // Fields after the name start at 3 (state); the start time is field 22.
    for (int i = 3; i <= 22 && (in >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
}

std::optional<fs::path> cgroup2_mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, devnum, root, mount_point;
        head >> id >> parent >> devnum >> root >> mount_point;
        if (root == "/") return fs::path(mount_point);
    }
    return std::nullopt;
}

std::optional<std::string> own_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return std::nullopt;
}

bool group_populated(const fs::path& group) {
    const std::string events = read_small_file(group / "cgroup.events");
    return events.find("populated 1") != std::string::npos;
}

// Waits, up to a bound, until the group holds no process; the kernel
// signals changes of cgroup.events as POLLPRI.
bool wait_group_empty(const fs::path& group, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const int fd = ::open((group / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return !fs::exists(group);
    bool empty = false;
    while (true) {
        char buf[256];
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n < 0) break;
        buf[n] = 0;
        if (!std::strstr(buf, "populated 1")) {
            empty = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLPRI, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    ::close(fd);
    return empty;
}

bool kill_group(const fs::path& group, int* error = nullptr) {
    if (write_file(group / "cgroup.kill", "1", error)) return true;
    // Kernels before 5.14 have no cgroup.kill: signal every member instead.
    std::istringstream procs(read_small_file(group / "cgroup.procs"));
    pid_t pid;
    bool any = false;
    while (procs >> pid) {
        ::kill(pid, SIGKILL);
        any = true;
    }
    return any || !group_populated(group);
}

// Ends and removes a job group and everything below it.
void remove_group_tree(const fs::path& group) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(group, ec)) {
        if (entry.is_directory(ec)) remove_group_tree(entry.path());
    }
    kill_group(group);
    wait_group_empty(group, std::chrono::milliseconds(2000));
    ::rmdir(group.c_str());
}

// Removes the empty groups below `group` and then `group` itself, without
// waiting: a group that still holds a process stays.
int remove_empty_groups(const fs::path& group) {
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(group, ec)) {
        if (entry.is_directory(ec)) removed += remove_empty_groups(entry.path());
    }
    if (::rmdir(group.c_str()) == 0) ++removed;
    return removed;
}

// ---- The fallback's trees ----

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    bool zombie = false;
};

std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> table;
    DIR* proc = ::opendir("/proc");
    if (!proc) return table;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string stat = read_small_file(std::string("/proc/") + entry->d_name + "/stat");
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream in(stat.substr(close_paren + 2));
        char state;
        long ppid, pgrp, session;
        if (!(in >> state >> ppid >> pgrp >> session)) continue;
        table.push_back({static_cast<pid_t>(std::atol(entry->d_name)), static_cast<pid_t>(ppid),
                         static_cast<pid_t>(pgrp), static_cast<pid_t>(session), state == 'Z'});
    }
    ::closedir(proc);
    return table;
}

// Kills, from the program's side, the trees of fallback jobs whose keepers
// (`roots`) have not been reaped yet, so that no other process can hold
// their ids as a process id, group or session. A tree is every process in a
// root's process group or session, and every descendant of one of them; the
// keepers themselves are spared, for they end what is theirs, including what
// left the session. This sweep covers a keeper that was killed. Each member
// is stopped as it is found: a stopped process neither forks nor ends, so a
// descendant that left the session is still found through its parent. Then
// all are killed. Gives how many were killed.
int end_fallback_trees(const std::set<pid_t>& roots) {
    if (roots.empty()) return 0;
    std::set<pid_t> members;
    for (int round = 0; round < kSweepRounds; ++round) {
        const auto table = process_table();
        bool grew = false;
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& p : table) {
                if (p.zombie || members.count(p.pid) || roots.count(p.pid)) continue;
                const bool tied =
                    roots.count(p.pgrp) || roots.count(p.session) || roots.count(p.ppid) || members.count(p.ppid);
                if (!tied) continue;
                ::kill(p.pid, SIGSTOP);
                members.insert(p.pid);
                changed = grew = true;
            }
        }
        if (!grew) break;
    }
    for (pid_t pid : members) ::kill(pid, SIGKILL);
    return static_cast<int>(members.size());
}

// The jobs of this process that are still alive, and whether the program is
// ending (then no job may start). Cgroup jobs are found below the jobs
// folder; a fallback job is known by its keeper, listed here from its start
// until its tree has been ended, before the keeper is reaped.
struct LiveJobs {
    // Spawns hold it shared over their clone, so that they run side by side
    // and the end, holding it alone, either sees a job or refuses it.
    std::shared_mutex gate;
    bool ending = false;  // under the gate
    std::mutex fallback_mutex;
    std::set<pid_t> fallback;  // keepers of fallback jobs
    // Every keeper's control socket, from its start until its release.
    std::mutex keepers_mutex;
    std::set<int> keepers;
};

LiveJobs& live_jobs() {
    static LiveJobs* jobs = new LiveJobs;  // used at exit(): never destroyed
    return *jobs;
}

// ---- Containment state of the process ----

struct ContainmentState {
    std::mutex mutex;
    ContainmentStatus status;
    bool prepared = false;
    unsigned long long next_job = 0;
};

ContainmentState& containment() {
    static ContainmentState state;
    return state;
}

// ---- Child side ----
//
// A job's processes descend from a keeper of its own: a copy of this process
// (never exec'd) that is the child subreaper of everything the job starts.
// A process of the job whose parent ends comes back to the keeper, whatever
// cgroup, session or process group it has moved to, so the keeper always
// knows the whole tree by parent links. It starts the job's child, reports
// the child's exit status, reaps what comes back to it, and ends the whole
// tree when the program asks, or when the program is gone (its end of the
// control socket closes however the program ends, SIGKILL included).

// What the keeper tells the program through the report pipe: the child's id
// once started, or why it could not start. The pipe closes at the child's
// successful execve.
enum ReportKind : int { kReportStarted = 0, kReportClone = 1, kReportExec = 2 };
struct Report {
    int kind;
    int value;
};

struct ChildPlan {
    std::vector<std::string> candidates;  // paths to try with execve, in order
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;   // write end of the report pipe
    int control_fd = -1;  // the keeper's end of the control socket
    int status_fd = -1;   // write end of the status pipe
    int cgroup_fd = -1;   // the job group, or -1 in the fallback
};

void write_report(int fd, ReportKind kind, int value) {
    if (fd < 0) return;
    const Report r{kind, value};
    ssize_t ignored = ::write(fd, &r, sizeof r);
    (void)ignored;
}

[[noreturn]] void child_fail(const ChildPlan& plan, int e) {
    write_report(plan.report_fd, kReportExec, e);
    ::_exit(127);
}

void default_signals() {
    // Dispositions set to "ignore" survive execve; the program expects the
    // defaults, and an empty signal mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void child_main(const ChildPlan& plan, pid_t keeper) {
    default_signals();
    // A process group of its own, so that a command signalling its group
    // does not reach the keeper.
    ::setpgid(0, 0);
    // Ends with the keeper, should the keeper itself be killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
        child_fail(plan, errno);
    if (plan.cwd && plan.cwd[0] && ::chdir(plan.cwd) != 0) child_fail(plan, errno);
    int error = ENOENT;
    bool denied = false;
    for (const auto& path : plan.candidates) {
        ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
        error = errno;
        if (error == EACCES)
            denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT)
            break;
    }
    child_fail(plan, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// clone3 as fork: the new process's id in the parent, 0 in the child.
long clone_process(int cgroup_fd, int exit_signal, int* pidfd_out) {
    clone_args args{};
    args.flags = CLONE_PIDFD | (cgroup_fd >= 0 ? CLONE_INTO_CGROUP : 0);
    args.pidfd = reinterpret_cast<std::uint64_t>(pidfd_out);
    args.exit_signal = static_cast<std::uint64_t>(exit_signal);
    if (cgroup_fd >= 0) args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
    return ::syscall(SYS_clone3, &args, sizeof args);
}

// The probe's child: exits at once inside the group.
pid_t clone_probe(int cgroup_fd, int* pidfd_out, int* error) {
    const long pid = clone_process(cgroup_fd, 0, pidfd_out);
    if (pid < 0) {
        *error = errno;
        return -1;
    }
    if (pid == 0) ::_exit(0);
    return static_cast<pid_t>(pid);
}

// ---- The keeper (async-signal-safe calls only) ----

// Closes every descriptor but those in `keep` (at most 8).
void close_all_but(const int* keep, int count) {
    int sorted[8];
    int n = 0;
    for (int i = 0; i < count && n < 8; ++i)
        if (keep[i] >= 0) sorted[n++] = keep[i];
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
    unsigned int from = 0;
    for (int i = 0; i <= n; ++i) {
        const unsigned int to = i < n ? static_cast<unsigned int>(sorted[i]) : ~0U;
        if (to > from) {
            const unsigned int last = i < n ? to - 1 : ~0U;
            if (::syscall(SYS_close_range, from, last, 0) != 0) {
                // Kernels before 5.9: one by one, up to the limit of descriptors.
                rlimit lim{};
                ::getrlimit(RLIMIT_NOFILE, &lim);
                const unsigned int cap = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536
                                             ? 65536U
                                             : static_cast<unsigned int>(lim.rlim_cur);
                for (unsigned int fd = from; fd <= last && fd < cap; ++fd) ::close(static_cast<int>(fd));
            }
        }
        if (i < n) from = static_cast<unsigned int>(sorted[i]) + 1;
    }
}

// Parses the decimal number at `p`, moving past it.
long parse_number(const char*& p, const char* end) {
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    return v;
}

// The keeper's view of the job's processes: found by parent links, stopped
// as they are found (a stopped process neither forks nor ends), then killed.
constexpr int kMaxMembers = 8192;
pid_t g_members[kMaxMembers];  // only ever written in a keeper's own copy
int g_member_count = 0;

bool is_member(pid_t pid) {
    for (int i = 0; i < g_member_count; ++i)
        if (g_members[i] == pid) return true;
    return false;
}

// One pass over /proc: stops every living process whose parent is the
// keeper or a member. True when it found one.
bool stop_new_descendants(pid_t self) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool grew = false;
    alignas(8) char entries[8192];
    while (true) {
        const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Dirent64 {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* d = reinterpret_cast<const Dirent64*>(entries + at);
            at += d->reclen;
            const char* name = d->name;
            if (*name < '1' || *name > '9') continue;
            char path[48] = "/proc/";
            std::size_t len = 6;
            for (const char* c = name; *c && len < sizeof path - 6; ++c) path[len++] = *c;
            std::memcpy(path + len, "/stat", 6);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t got = ::read(fd, stat, sizeof stat);
            ::close(fd);
            if (got <= 0) continue;
            const char* end = stat + got;
            const char* paren = nullptr;
            for (const char* c = stat; c < end; ++c)
                if (*c == ')') paren = c;
            // ") S PPID"
            if (!paren || end - paren < 5) continue;
            const char state = paren[2];
            const char* p = paren + 4;
            const auto ppid = static_cast<pid_t>(parse_number(p, end));
            const char* q = name;
            const auto pid = static_cast<pid_t>(parse_number(q, q + 16));
            if (state == 'Z' || state == 'X' || pid == self) continue;
            if (ppid != self && !is_member(ppid)) continue;
            if (is_member(pid) || g_member_count == kMaxMembers) continue;
            ::kill(pid, SIGSTOP);
            g_members[g_member_count++] = pid;
            grew = true;
        }
    }
    ::close(dir);
    return grew;
}

// Reaps what has ended among the keeper's children (the job's child and
// whatever came back to it); the child's status goes to the program once.
// True when the keeper has no child left.
bool reap_children(pid_t child, bool& reported, int status_fd) {
    while (true) {
        int st = 0;
        const pid_t got = ::waitpid(-1, &st, WNOHANG | __WALL);
        if (got < 0) return errno == ECHILD;
        if (got == 0) return false;
        if (got == child && !reported) {
            const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            ssize_t ignored = ::write(status_fd, &code, sizeof code);
            (void)ignored;
            reported = true;
        }
    }
}

[[noreturn]] void keeper_end(pid_t self, pid_t child, bool& reported, int status_fd) {
    // Passes until nothing of the job is left; a process stuck in the kernel
    // does not hold the keeper for ever.
    for (int pass = 0; pass < 10000; ++pass) {
        g_member_count = 0;
        for (int round = 0; round < 50 && stop_new_descendants(self); ++round) {}
        for (int i = 0; i < g_member_count; ++i) ::kill(g_members[i], SIGKILL);
        if (reap_children(child, reported, status_fd)) break;
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

[[noreturn]] void keeper_main(const ChildPlan& plan) {
    default_signals();
    // The program may close its end of a pipe before the keeper writes.
    ::signal(SIGPIPE, SIG_IGN);
    // A session of its own: no controlling terminal of the desktop, and the
    // fallback's handle on the tree should the keeper be killed.
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Only its own descriptors: a copy of another job's control socket
    // would keep that job's keeper from seeing the program go.
    const int keep[] = {plan.stdin_fd,   plan.stdout_fd, plan.stderr_fd, plan.report_fd,
                        plan.control_fd, plan.status_fd, plan.cgroup_fd};
    close_all_but(keep, 7);
    const pid_t self = ::getpid();
    int child_pidfd = -1;
    const long child = clone_process(plan.cgroup_fd, SIGCHLD, &child_pidfd);
    if (child == 0) child_main(plan, self);
    if (child < 0) {
        write_report(plan.report_fd, kReportClone, errno);
        ::_exit(127);
    }
    write_report(plan.report_fd, kReportStarted, static_cast<int>(child));
    for (int fd : {plan.report_fd, plan.stdin_fd, plan.stdout_fd, plan.stderr_fd, plan.cgroup_fd}) ::close(fd);

    bool reported = false;
    while (true) {
        pollfd fds[2] = {{plan.control_fd, POLLIN, 0}, {child_pidfd, POLLIN, 0}};
        // The pause bounds how long an ended process that came back to the
        // keeper waits as a zombie.
        const int ready = ::poll(fds, reported ? 1 : 2, 200);
        if (reap_children(static_cast<pid_t>(child), reported, plan.status_fd) && reported) ::_exit(0);
        if (ready > 0 && fds[0].revents) keeper_end(self, static_cast<pid_t>(child), reported, plan.status_fd);
    }
}

pid_t clone_keeper(const ChildPlan& plan, int* pidfd_out, int* error) {
    // No exit signal: a desktop that ignores SIGCHLD must not have our
    // keepers reaped behind our back, and waitpid(-1) elsewhere skips them.
    const long pid = clone_process(-1, 0, pidfd_out);
    if (pid < 0) {
        *error = errno;
        return -1;
    }
    if (pid == 0) keeper_main(plan);
    return static_cast<pid_t>(pid);
}

// Tries one child in a fresh group under `jobs_dir`; the errno of the clone.
int probe_group(const fs::path& jobs_dir) {
    const fs::path group = jobs_dir / "probe";
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    const int cfd = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cfd < 0) {
        const int e = errno;
        ::rmdir(group.c_str());
        return e;
    }
    int pidfd = -1, error = 0;
    const pid_t pid = clone_probe(cfd, &pidfd, &error);
    ::close(cfd);
    if (pid > 0) {
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
        ::close(pidfd);
        error = 0;
    }
    wait_group_empty(group, std::chrono::milliseconds(1000));
    ::rmdir(group.c_str());
    return error;
}

int remove_stale_groups(const fs::path& dir) {
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        std::string_view rest;
        if (name.rfind(kJobsPrefix, 0) == 0)
            rest = std::string_view(name).substr(kJobsPrefix.size());
        else if (name.rfind(kDesktopPrefix, 0) == 0)
            rest = std::string_view(name).substr(kDesktopPrefix.size());
        else
            continue;
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        const std::string pid(rest.substr(0, dash));
        const std::string start(rest.substr(dash + 1));
        if (!pid.empty() && process_start_time(pid) == start) continue;  // still alive
        remove_group_tree(entry.path());
        ++removed;
    }
    return removed;
}

ContainmentStatus prepare_locked(const ContainmentSetup& setup) {
    ContainmentStatus status;
    const auto mount = cgroup2_mount();
    const auto own = own_cgroup();
    if (!mount || !own) {
        status.fallback_reason = "no cgroup v2 hierarchy";
        return status;
    }
    fs::path home = *mount / fs::path(*own).relative_path();
    const std::string self_pid = std::to_string(::getpid());
    const std::string tag = self_pid + "-" + process_start_time(self_pid);
    // A desktop that moved itself into a leaf left its original group as the
    // parent of that leaf: look for stale groups there too.
    status.stale_groups_removed = remove_stale_job_groups();

    fs::path jobs = home / (std::string(kJobsPrefix) + tag);
    if (::mkdir(jobs.c_str(), 0755) != 0 && errno != EEXIST) {
        status.fallback_reason = "cannot create " + jobs.string() + ": " + errno_text(errno);
        return status;
    }
    int error = probe_group(jobs);
    if (error == EBUSY && setup.allow_move_self) {
        // Our own group holds processes and may not hold groups beside
        // them: move this process into a leaf of its own and put the job
        // groups beside that leaf.
        const fs::path leaf = home / (std::string(kDesktopPrefix) + tag);
        if (::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) {
            if (write_file(leaf / "cgroup.procs", "0")) {
                error = probe_group(jobs);
                if (error != 0) {
                    write_file(home / "cgroup.procs", "0");
                    ::rmdir(leaf.c_str());
                }
            } else {
                ::rmdir(leaf.c_str());
            }
        }
    }
    if (error != 0) {
        ::rmdir(jobs.c_str());
        status.fallback_reason = "cannot start a process in a job group: " + errno_text(error);
        return status;
    }
    status.cgroup = true;
    status.home = home;
    status.jobs_dir = jobs;
    return status;
}

}  // namespace

ContainmentStatus prepare_process_containment(const ContainmentSetup& setup) {
    auto& c = containment();
    std::lock_guard lock(c.mutex);
    if (!c.prepared) {
        c.status = prepare_locked(setup);
        c.prepared = true;
        // A library or test that leaves through exit() ends the jobs too;
        // after a crash the next start removes what is left.
        std::atexit([] { (void)end_all_jobs(); });
    }
    return c.status;
}

int remove_stale_job_groups() {
    const auto mount = cgroup2_mount();
    const auto own = own_cgroup();
    if (!mount || !own) return 0;
    const fs::path home = *mount / fs::path(*own).relative_path();
    int removed = remove_stale_groups(home);
    if (home.filename().string().rfind(kDesktopPrefix, 0) == 0) removed += remove_stale_groups(home.parent_path());
    return removed;
}

const ContainmentStatus& containment_status() {
    auto& c = containment();
    {
        std::lock_guard lock(c.mutex);
        if (c.prepared) return c.status;
    }
    prepare_process_containment();
    return c.status;
}

// ---- JobBoundedChild ----

struct JobBoundedChild::Impl {
    pid_t pid = -1;     // the job's child
    pid_t keeper = -1;  // its keeper, this process's own child
    int pidfd = -1;     // the keeper's
    int control_fd = -1;
    int status_fd = -1;  // the child's exit status arrives here
    fs::path group;      // empty in the fallback
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::optional<int> status;  // once exited

    // The child's status as its keeper reported it. A keeper that went
    // without a word was killed, and its child with it.
    std::expected<std::optional<int>, std::string> reap(bool block) {
        if (status) return status;
        if (status_fd < 0) return std::unexpected(errno_text(ECHILD));
        pollfd p{status_fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, block ? -1 : 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return std::unexpected(errno_text(errno));
        if (r == 0) return std::optional<int>{};
        int code = 0;
        ssize_t n;
        do {
            n = ::read(status_fd, &code, sizeof code);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(errno_text(errno));
        status = n == static_cast<ssize_t>(sizeof code) ? code : 128 + SIGKILL;
        close_fd(status_fd);
        return status;
    }

    // Asks the keeper to end the whole tree; it may have left already.
    void tell_keeper_to_end() const {
        if (control_fd >= 0) (void)::send(control_fd, "e", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    std::expected<void, std::string> terminate() {
        tell_keeper_to_end();
        if (!group.empty()) {
            int error = 0;
            if (!kill_group(group, &error)) return std::unexpected(errno_text(error ? error : EIO));
            return {};
        }
        end_fallback_trees({keeper});
        return {};
    }

    // Waits, up to a bound, for the keeper to leave; then it is killed. It
    // stays unreaped: until the release, its id (and so the session and
    // process group the fallback ties the tree by) cannot be given to
    // another process.
    void wait_keeper_gone() const {
        pollfd p{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + kGroupEmptyWait;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                return;
            }
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0 || (r < 0 && errno != EINTR)) return;
        }
    }

    void reap_keeper() const {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
        } while (r < 0 && errno == EINTR);
    }

    void release() {
        if (keeper <= 0) return;
        close_fd(stdin_fd);
        (void)terminate();
        wait_keeper_gone();
        {
            std::lock_guard lock(live_jobs().keepers_mutex);
            live_jobs().keepers.erase(control_fd);
        }
        close_fd(control_fd);
        if (!group.empty()) {
            if (wait_group_empty(group, kGroupEmptyWait)) {
                for (int i = 0; i < 100 && ::rmdir(group.c_str()) != 0 && errno == EBUSY; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // A group that would not empty stays; the next start removes it.
        } else {
            // Whatever a killed keeper left in its session ends while the
            // keeper is still unreaped; only then does it leave the list.
            end_fallback_trees({keeper});
            std::lock_guard lock(live_jobs().fallback_mutex);
            live_jobs().fallback.erase(keeper);
        }
        reap_keeper();
        close_fd(status_fd);
        close_fd(stdout_fd);
        close_fd(stderr_fd);
        close_fd(pidfd);
        keeper = -1;
        pid = -1;
    }
};

JobBoundedChild::JobBoundedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobBoundedChild::JobBoundedChild(JobBoundedChild&&) noexcept = default;
JobBoundedChild& JobBoundedChild::operator=(JobBoundedChild&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
JobBoundedChild::~JobBoundedChild() {
    if (impl_) impl_->release();
}

int JobBoundedChild::pid() const { return impl_->pid; }
bool JobBoundedChild::tree_bounded() const { return !impl_->group.empty(); }
fs::path JobBoundedChild::group_path() const { return impl_->group; }
int JobBoundedChild::stdout_fd() const { return impl_->stdout_fd; }
int JobBoundedChild::stderr_fd() const { return impl_->stderr_fd; }
int JobBoundedChild::take_stdin() { return std::exchange(impl_->stdin_fd, -1); }
void JobBoundedChild::close_output_pipes() {
    close_fd(impl_->stdout_fd);
    close_fd(impl_->stderr_fd);
}
// A pipe whose writers have all gone stays readable forever and leaves the
// set once drained.
void JobBoundedChild::wait_for_news(bool& out_open, bool& err_open) const {
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1;
    if (out_open) {
        out_at = n;
        fds[n++] = {stdout_fd(), POLLIN, 0};
    }
    if (err_open) {
        err_at = n;
        fds[n++] = {stderr_fd(), POLLIN, 0};
    }
    fds[n++] = {impl_->status_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(kPollInterval.count())) <= 0) return;
    auto hung_up = [&](int at) {
        return at >= 0 && (fds[at].revents & (POLLHUP | POLLERR)) && !(fds[at].revents & POLLIN);
    };
    if (hung_up(out_at)) out_open = false;
    if (hung_up(err_at)) err_open = false;
}

std::expected<void, std::string> JobBoundedChild::terminate() { return impl_->terminate(); }
std::expected<std::optional<int>, std::string> JobBoundedChild::try_wait() { return impl_->reap(false); }
std::expected<int, std::string> JobBoundedChild::wait() {
    auto r = impl_->reap(true);
    if (!r) return std::unexpected(r.error());
    return **r;
}

// ---- Spawning ----

namespace {

std::vector<std::string> exec_candidates(const std::string& program, const Environment& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string path = "/bin:/usr/bin";
    for (const auto& [name, value] : env)
        if (name == "PATH") path = value;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        out.push_back(dir + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = raise_fd(fds[0]);
        write = raise_fd(fds[1]);
        return read >= 0 && write >= 0;
    }
};

}  // namespace

std::expected<JobBoundedChild, SpawnError> spawn_job_bounded(const SpawnRequest& request) {
    using Kind = SpawnError::Kind;
    const bool want_group = request.containment == Containment::automatic && containment_status().cgroup;
    const auto ended = [] { return std::unexpected(SpawnError{Kind::start, errno_text(ECANCELED)}); };
    {
        std::shared_lock lock(live_jobs().gate);
        if (live_jobs().ending) return ended();
    }

    auto impl = std::make_unique<JobBoundedChild::Impl>();
    int cgroup_fd = -1;
    if (want_group) {
        auto& c = containment();
        unsigned long long n;
        {
            std::lock_guard lock(c.mutex);
            n = ++c.next_job;
        }
        const fs::path group = c.status.jobs_dir / ("job-" + std::to_string(n));
        if (::mkdir(group.c_str(), 0755) != 0) return std::unexpected(SpawnError{Kind::job, errno_text(errno)});
        cgroup_fd = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cgroup_fd < 0) {
            const int e = errno;
            ::rmdir(group.c_str());
            return std::unexpected(SpawnError{Kind::job, errno_text(e)});
        }
        impl->group = group;
    }
    auto drop_group = [&] {
        close_fd(cgroup_fd);
        if (!impl->group.empty()) ::rmdir(impl->group.c_str());
    };

    Pipe in, out, err, report;
    int null_fd = -1;
    bool ok = out.open() && err.open() && report.open();
    if (ok && request.pipe_stdin) ok = in.open();
    if (ok && !request.pipe_stdin) {
        null_fd = raise_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ok = null_fd >= 0;
    }
    if (!ok) {
        const int e = errno;
        close_fd(null_fd);
        drop_group();
        return std::unexpected(SpawnError{Kind::start, errno_text(e)});
    }

    // Everything the child needs, built before the clone.
    ChildPlan plan;
    plan.candidates = exec_candidates(request.program, request.env);
    std::vector<std::string> argv_store;
    argv_store.reserve(request.args.size() + 1);
    argv_store.push_back(request.program);
    for (const auto& a : request.args) argv_store.push_back(a);
    for (auto& a : argv_store) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [name, value] : request.env) env_store.push_back(name + "=" + value);
    for (auto& e : env_store) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.cwd = request.cwd.c_str();
    plan.stdin_fd = request.pipe_stdin ? in.read : null_fd;
    plan.stdout_fd = out.write;
    plan.stderr_fd = err.write;
    plan.report_fd = report.write;
    plan.cgroup_fd = cgroup_fd;
    int control[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        const int e = errno;
        close_fd(null_fd);
        drop_group();
        return std::unexpected(SpawnError{Kind::start, errno_text(e)});
    }
    impl->control_fd = raise_fd(control[0]);
    int keeper_control = raise_fd(control[1]);
    Pipe status;
    if (impl->control_fd < 0 || keeper_control < 0 || !status.open()) {
        const int e = errno;
        close_fd(impl->control_fd);
        close_fd(keeper_control);
        close_fd(null_fd);
        drop_group();
        return std::unexpected(SpawnError{Kind::start, errno_text(e)});
    }
    plan.control_fd = keeper_control;
    plan.status_fd = status.write;

    int error = 0;
    pid_t keeper;
    {
        // The program's end either sees this job or has already refused it.
        std::shared_lock lock(live_jobs().gate);
        if (live_jobs().ending) {
            lock.unlock();
            close_fd(impl->control_fd);
            close_fd(keeper_control);
            close_fd(null_fd);
            drop_group();
            return ended();
        }
        keeper = clone_keeper(plan, &impl->pidfd, &error);
        if (keeper > 0) {
            {
                std::lock_guard keepers_lock(live_jobs().keepers_mutex);
                live_jobs().keepers.insert(impl->control_fd);
            }
            if (impl->group.empty()) {
                std::lock_guard fallback_lock(live_jobs().fallback_mutex);
                live_jobs().fallback.insert(keeper);
            }
        }
    }
    close_fd(null_fd);
    close_fd(keeper_control);
    if (keeper < 0) {
        close_fd(impl->control_fd);
        drop_group();
        return std::unexpected(SpawnError{Kind::start, errno_text(error)});
    }
    close_fd(cgroup_fd);
    impl->keeper = keeper;
    impl->status_fd = std::exchange(status.read, -1);
    close_fd(status.write);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    close_fd(report.write);

    // The keeper reports the child's id, or why it could not be made; the
    // pipe closes at the child's successful execve, or an errno arrives
    // when its program could not be run.
    std::optional<SpawnError> failure;
    while (true) {
        Report r{};
        ssize_t n;
        do {
            n = ::read(report.read, &r, sizeof r);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof r)) {
            if (impl->pid <= 0 && !failure) failure = SpawnError{Kind::start, errno_text(ECHILD)};
            break;
        }
        if (r.kind == kReportStarted) {
            impl->pid = r.value;
        } else if (r.kind == kReportClone) {
            // A clone into the group that the kernel refuses is the group's
            // fault; running out of processes or memory is the start's.
            const bool assign = !impl->group.empty() && r.value != EAGAIN && r.value != ENOMEM;
            failure = SpawnError{assign ? Kind::assign : Kind::start, errno_text(r.value)};
        } else {
            failure = SpawnError{Kind::start, errno_text(r.value)};
        }
    }
    if (failure) {
        JobBoundedChild failed(std::move(impl));  // released here: reaped, group removed
        return std::unexpected(*failure);
    }

    impl->stdin_fd = std::exchange(in.write, -1);
    impl->stdout_fd = std::exchange(out.read, -1);
    impl->stderr_fd = std::exchange(err.read, -1);
    return JobBoundedChild(std::move(impl));
}

JobsEnded end_all_jobs() {
    JobsEnded ended;
    auto& live = live_jobs();
    std::unique_lock lock(live.gate);
    live.ending = true;
    {
        // Every keeper ends its tree, including what left the job's group,
        // session or process group; they are not waited for.
        std::lock_guard keepers_lock(live.keepers_mutex);
        for (int fd : live.keepers) (void)::send(fd, "e", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    {
        // Held over the sweep: no keeper leaves the list (to be reaped, its
        // id free for another process) before its tree is ended.
        std::lock_guard fallback_lock(live.fallback_mutex);
        ended.fallback_processes = end_fallback_trees(live.fallback);
    }

    auto& c = containment();
    fs::path jobs;
    {
        std::lock_guard state_lock(c.mutex);
        if (c.prepared && c.status.cgroup) jobs = c.status.jobs_dir;
    }
    std::error_code ec;
    if (jobs.empty() || !fs::exists(jobs, ec)) return ended;
    // One write ends the processes of every job group below the folder.
    if (!write_file(jobs / "cgroup.kill", "1")) {
        for (const auto& entry : fs::directory_iterator(jobs, ec))
            if (entry.is_directory(ec)) kill_group(entry.path());
    }
    // The threads that ran the jobs are not waited for; only the kernel,
    // briefly, so that the groups can go.
    wait_group_empty(jobs, kExitGroupWait);
    for (const auto& entry : fs::directory_iterator(jobs, ec))
        if (entry.is_directory(ec)) ended.groups_removed += remove_empty_groups(entry.path());
    ::rmdir(jobs.c_str());
    return ended;
}

}  // namespace varn::controlled_process
