// The keeper of a Linux job: the program varn-job-keeper (keeper.hpp), and
// the async-signal-safe helpers that the program's side of a spawn shares
// with it.
//
// The keeper is the child subreaper of everything the job starts. A process
// of the job whose parent ends comes back to the keeper, whatever cgroup,
// session or process group it has moved to, so the keeper always knows the
// whole tree by parent links. It starts the job's child, reports the child's
// exit status, reaps what comes back to it, and ends the whole tree when the
// program asks, or when the program is gone. The program's end is learnt
// from the kernel: a pidfd of the program turns readable, however it ended.
// (The control socket alone is not enough: a command that copies the
// program's end of it, with pidfd_getfd, would keep it open.) A keeper that
// can no longer watch ends its job at once, with nothing but what it opened
// at its start.
//
// Where the program could give the job a PID namespace, the keeper is its
// init (process 1): it mounts a /proc of the namespace's own, and ends the
// tree with one kill(-1); when it ends, the kernel ends every other process
// of the namespace, wherever it moved. The program set a parent-death SIGKILL
// on it, so that a keeper a command has stopped still ends with the program;
// that is all it needs, so it is given no pidfd of the program, which a
// command running as root could take from it.
//
// The job's child runs between clone3 and execve in a copy of the keeper;
// it makes only async-signal-safe calls. The keeper itself is a program of
// one thread, and sweeps its tree as the program sweeps a fallback job's.
#include "controlled_process/keeper.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varn::controlled_process::keeper {

// ---- The plan ----

namespace {

void put_strings(std::string& out, const std::vector<std::string>& list) {
    const auto n = static_cast<std::uint32_t>(list.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (const auto& s : list) out.append(s.c_str(), s.size() + 1);
}

// Reads a count and that many NUL-terminated strings at `at`.
bool get_strings(const std::string& bytes, std::size_t& at, std::vector<std::string>& list) {
    std::uint32_t n = 0;
    if (bytes.size() - at < sizeof n) return false;
    std::memcpy(&n, bytes.data() + at, sizeof n);
    at += sizeof n;
    list.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto end = bytes.find('\0', at);
        if (end == std::string::npos) return false;
        list.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

}  // namespace

std::string encode_plan(const Plan& plan) {
    std::string out;
    put_strings(out, {plan.cwd});
    put_strings(out, plan.candidates);
    put_strings(out, plan.argv);
    put_strings(out, plan.envp);
    return out;
}

bool decode_plan(const std::string& bytes, Plan& plan) {
    std::size_t at = 0;
    std::vector<std::string> cwd;
    if (!get_strings(bytes, at, cwd) || cwd.size() != 1) return false;
    plan.cwd = cwd[0];
    return get_strings(bytes, at, plan.candidates) && get_strings(bytes, at, plan.argv) &&
           get_strings(bytes, at, plan.envp) && at == bytes.size() && !plan.argv.empty();
}

// ---- Async-signal-safe helpers ----

void write_report(int fd, ReportKind kind, int value) {
    if (fd < 0) return;
    const Report r{kind, value};
    ssize_t ignored = ::write(fd, &r, sizeof r);
    (void)ignored;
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

long clone_process(int cgroup_fd, int exit_signal, int* pidfd_out, unsigned long long namespaces) {
    clone_args args{};
    args.flags = CLONE_PIDFD | namespaces | (cgroup_fd >= 0 ? CLONE_INTO_CGROUP : 0);
    args.pidfd = reinterpret_cast<std::uint64_t>(pidfd_out);
    args.exit_signal = static_cast<std::uint64_t>(exit_signal);
    if (cgroup_fd >= 0) args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
    return ::syscall(SYS_clone3, &args, sizeof args);
}

void close_all_but(const int* keep, int count) {
    int sorted[10];
    int n = 0;
    for (int i = 0; i < count && n < 10; ++i)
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

// ---- Process trees ----

namespace {

constexpr int kSweepRounds = 50;

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    bool zombie = false;
};

// Every process's parent, group and session; nothing when the table cannot
// be read whole (no descriptor or memory left to read it with), as a sweep
// that silently skipped a process would leave it alive.
std::optional<std::vector<ProcessEntry>> process_table() {
    std::vector<ProcessEntry> table;
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    bool whole = true;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[sizeof entry->d_name + 16];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A process that ended meanwhile is no loss; one that could not
            // be opened is.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) whole = false;
            continue;
        }
        char stat[1024];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat[n] = 0;
        const char* close_paren = std::strrchr(stat, ')');
        if (!close_paren || close_paren[1] == 0) continue;
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (std::sscanf(close_paren + 2, "%c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
        table.push_back({static_cast<pid_t>(std::atol(entry->d_name)), static_cast<pid_t>(ppid),
                         static_cast<pid_t>(pgrp), static_cast<pid_t>(session), state == 'Z'});
    }
    ::closedir(proc);
    if (!whole) return std::nullopt;
    return table;
}

}  // namespace

int end_process_trees(const std::set<pid_t>& roots) {
    if (roots.empty()) return 0;
    std::set<pid_t> members;
    bool read = true;
    for (int round = 0; round < kSweepRounds; ++round) {
        const auto table = process_table();
        if (!table) {
            read = false;
            break;
        }
        bool grew = false;
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& p : *table) {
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
    return read ? static_cast<int>(members.size()) : -1;
}

namespace {

// ---- The job's child ----

// Everything the child needs, prepared before the clone.
struct ChildPlan {
    std::vector<std::string> candidates;  // paths to try with execve, in order
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;
};

[[noreturn]] void child_fail(const ChildPlan& plan, int e) {
    write_report(plan.report_fd, kReportExec, e);
    ::_exit(127);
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

// ---- The keeper's loop ----

// Parses the decimal number at `p`, moving past it.
long parse_number(const char*& p, const char* end) {
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    return v;
}

enum class Reaped { some_left, none_left, failed };

// Reaps what has ended among the keeper's children (the job's child and
// whatever came back to it); the child's status goes to the program once.
Reaped reap_children(pid_t child, bool& reported, int status_fd) {
    while (true) {
        int st = 0;
        const pid_t got = ::waitpid(-1, &st, WNOHANG | __WALL);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == ECHILD ? Reaped::none_left : Reaped::failed;
        if (got == 0) return Reaped::some_left;
        if (got == child && !reported) {
            const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            ssize_t ignored = ::write(status_fd, &code, sizeof code);
            (void)ignored;
            reported = true;
        }
    }
}

// True when the keeper is the init of the job's own PID namespace.
bool namespace_init(pid_t self) { return self == 1; }

// What the keeper holds from its start for its last act, so that ending the
// job needs no descriptor and no memory that a command could have taken from
// it meanwhile (by lowering its limits).
struct Watch {
    pid_t self = -1;
    pid_t child = -1;
    int status_fd = -1;
    int group_kill_fd = -1;      // the job group's cgroup.kill, or -1
    int children_fd = -1;        // the keeper's own list of children, or -1 in a namespace
    int own_groups_fd = -1;      // the keeper's /proc/self/cgroup, or -1
    char own_groups[4096] = {};  // what it said at the start
    ssize_t own_groups_size = 0;
    int group_events_fd = -1;  // the job group's cgroup.events, or -1
};

// Whether a command has moved the keeper to another group (where it could
// freeze it), or frozen the job's group: then the keeper ends the job while
// it still can. A file that can no longer be read counts as moved.
bool moved_or_frozen(const Watch& watch) {
    char now[sizeof watch.own_groups];
    if (watch.own_groups_fd >= 0) {
        const ssize_t n = ::pread(watch.own_groups_fd, now, sizeof now, 0);
        if (n != watch.own_groups_size || std::memcmp(now, watch.own_groups, static_cast<std::size_t>(n)) != 0)
            return true;
    }
    if (watch.group_events_fd >= 0) {
        const ssize_t n = ::pread(watch.group_events_fd, now, sizeof now - 1, 0);
        if (n < 0) return true;
        now[n] = 0;
        if (std::strstr(now, "frozen 1")) return true;
    }
    return false;
}

// Kills every child the keeper has now, read from its list opened at the
// start (a seq file, read anew from its start each time). What they leave
// comes back to the keeper, the subreaper, and goes at the next pass; so
// the whole tree goes, level by level, with no new descriptor and no
// allocation.
void kill_listed_children(int children_fd) {
    if (children_fd < 0) return;
    char buf[4096];
    long pid = 0;
    bool in_number = false;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(children_fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                in_number = true;
            } else if (in_number) {
                if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
        at += n;
    }
    if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

[[noreturn]] void keeper_end(const Watch& watch, bool& reported) {
    // The group first: one write ends what stayed in it.
    if (watch.group_kill_fd >= 0) {
        ssize_t ignored = ::pwrite(watch.group_kill_fd, "1", 1, 0);
        (void)ignored;
    }
    // Passes until nothing of the job is left; a process stuck in the kernel
    // does not hold the keeper for ever.
    for (int pass = 0; pass < 10000; ++pass) {
        if (namespace_init(watch.self)) {
            // The init of a namespace reaches every other process of it at
            // once (and must not sweep by the ids of a /proc that may be the
            // system's).
            ::kill(-1, SIGKILL);
        } else {
            // What needs nothing new first; then the sweep by the process
            // table, which also reaches what the tree holds below a live
            // parent that left the session, when the keeper can still read
            // the table.
            // The child's group, while the unreaped child keeps its id from
            // being another's.
            if (!reported) ::kill(-watch.child, SIGKILL);
            kill_listed_children(watch.children_fd);
            try {
                (void)end_process_trees({watch.self});
            } catch (...) {
                // No memory for the table: the passes above still end the
                // tree level by level.
            }
        }
        if (reap_children(watch.child, reported, watch.status_fd) == Reaped::none_left) break;
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

// Parses a descriptor number of the command line; -1 for anything else.
int descriptor_arg(const char* text) {
    const char* p = text;
    const char* end = text + std::strlen(text);
    if (p == end || *p < '0' || *p > '9') return -1;
    const long v = parse_number(p, end);
    return p == end && v <= 1 << 30 ? static_cast<int>(v) : -1;
}

// Reads the whole plan from its memory file.
bool read_plan(int fd, Plan& plan) {
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return decode_plan(bytes, plan);
}

// A /proc of the job's namespace, so that what a command reads there (ps,
// pgrep, /proc/self) speaks of the job's processes by the ids they have in
// it. Only once the keeper's mounts no longer propagate back to the
// system's: the program gives every namespaced keeper a mount namespace too,
// but a /proc mounted over the system's would be far worse than none.
void mount_namespace_proc() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return;
    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

}  // namespace

int keeper_main(int argc, char** argv) {
    if (argc != kArgCount) return 127;
    int fd[kArgCount];
    for (int i = 1; i < kArgCount; ++i) fd[i] = descriptor_arg(argv[i]);
    const int report_fd = fd[kArgReport];
    const int control_fd = fd[kArgControl];
    const int status_fd = fd[kArgStatus];
    const int cgroup_fd = fd[kArgCgroup];
    const int program_fd = fd[kArgProgram];
    // Nothing of the keeper is for a command to read or trace: its /proc
    // files become root's, and a process of the same user may no longer
    // attach to it or copy its descriptors.
    ::prctl(PR_SET_DUMPABLE, 0);
    // The program may close its end of a pipe before the keeper writes.
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t self = ::getpid();
    if (namespace_init(self)) mount_namespace_proc();
    // A session of its own: no controlling terminal of the desktop, and the
    // fallback's handle on the tree should the keeper be killed.
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // Where the job's processes are counted in a v1 pids hierarchy, the
    // keeper joins the job's group there first, so that its child is born
    // in it.
    if (fd[kArgPidsGroup] >= 0) {
        if (::write(fd[kArgPidsGroup], "0", 1) != 1) {
            write_report(report_fd, kReportKeeper, errno);
            return 127;
        }
        ::close(fd[kArgPidsGroup]);
    }
    // What the end of the job needs, opened before anything of the job runs:
    // a keeper that cannot open it does not start the job.
    Watch watch;
    watch.self = self;
    watch.status_fd = status_fd;
    if (cgroup_fd >= 0) {
        watch.group_kill_fd = ::openat(cgroup_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
        // Kernels before 5.14 have no cgroup.kill; the sweeps still end the tree.
        if (watch.group_kill_fd < 0 && errno != ENOENT) {
            write_report(report_fd, kReportKeeper, errno);
            return 127;
        }
    }
    if (cgroup_fd >= 0) {
        watch.group_events_fd = ::openat(cgroup_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
        watch.own_groups_fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
        if (watch.group_events_fd < 0 || watch.own_groups_fd < 0) {
            write_report(report_fd, kReportKeeper, errno);
            return 127;
        }
        watch.own_groups_size = ::pread(watch.own_groups_fd, watch.own_groups, sizeof watch.own_groups, 0);
        if (watch.own_groups_size <= 0 || watch.own_groups_size == sizeof watch.own_groups) {
            write_report(report_fd, kReportKeeper, watch.own_groups_size < 0 ? errno : EOVERFLOW);
            return 127;
        }
    }
    if (!namespace_init(self)) {
        char children[64];
        std::snprintf(children, sizeof children, "/proc/self/task/%d/children", static_cast<int>(self));
        watch.children_fd = ::open(children, O_RDONLY | O_CLOEXEC);
        if (watch.children_fd < 0) {
            write_report(report_fd, kReportKeeper, errno);
            return 127;
        }
    }

    Plan plan;
    if (!read_plan(fd[kArgPlan], plan)) {
        write_report(report_fd, kReportKeeper, EINVAL);
        return 127;
    }
    ::close(fd[kArgPlan]);
    ChildPlan child_plan;
    child_plan.candidates = std::move(plan.candidates);
    for (auto& a : plan.argv) child_plan.argv.push_back(a.data());
    child_plan.argv.push_back(nullptr);
    for (auto& e : plan.envp) child_plan.envp.push_back(e.data());
    child_plan.envp.push_back(nullptr);
    child_plan.cwd = plan.cwd.c_str();
    child_plan.stdin_fd = fd[kArgStdin];
    child_plan.stdout_fd = fd[kArgStdout];
    child_plan.stderr_fd = fd[kArgStderr];
    child_plan.report_fd = report_fd;
    // The child's own descriptors close at its execve.
    for (int i = 1; i < kArgCount; ++i)
        if (fd[i] >= 0) ::fcntl(fd[i], F_SETFD, FD_CLOEXEC);

    int child_pidfd = -1;
    const long child = clone_process(cgroup_fd, SIGCHLD, &child_pidfd);
    if (child == 0) child_main(child_plan, self);
    if (child < 0) {
        write_report(report_fd, kReportClone, errno);
        ::_exit(127);
    }
    watch.child = static_cast<pid_t>(child);
    write_report(report_fd, kReportStarted, static_cast<int>(child));
    for (int i : {kArgReport, kArgStdin, kArgStdout, kArgStderr, kArgCgroup})
        if (fd[i] >= 0) ::close(fd[i]);

    bool reported = false;
    while (true) {
        // The program asks (or its socket closes), or the program has ended
        // (in a namespace its parent-death signal ends the keeper instead).
        // The job group's events tell of its freezing at once.
        pollfd fds[4] = {{control_fd, POLLIN, 0},
                         {program_fd, POLLIN, 0},
                         {watch.group_events_fd, POLLPRI, 0},
                         {child_pidfd, POLLIN, 0}};
        // The pause bounds how long an ended process that came back to the
        // keeper waits as a zombie.
        const int ready = ::poll(fds, reported ? 3 : 4, 200);
        // A keeper that can no longer watch (a descriptor limit lowered
        // under it makes poll fail, as does a failing wait) ends its job
        // at once rather than let it outlive the program unseen.
        if (ready < 0 && errno != EINTR) keeper_end(watch, reported);
        const Reaped reaped = reap_children(watch.child, reported, status_fd);
        if (reaped == Reaped::failed) keeper_end(watch, reported);
        if (reaped == Reaped::none_left && reported) ::_exit(0);
        if (ready > 0 && (fds[0].revents || fds[1].revents)) keeper_end(watch, reported);
        if (moved_or_frozen(watch)) keeper_end(watch, reported);
    }
}

}  // namespace varn::controlled_process::keeper
