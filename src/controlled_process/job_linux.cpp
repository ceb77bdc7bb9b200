// Linux jobs: a cgroup v2 group per child tree, with a process-group
// fallback. See job.hpp for the model.
//
// The copy that becomes a job's keeper runs between clone3 and execve in a
// copy of a multi-threaded process, so it may only make async-signal-safe
// calls: every string, array and path it needs is prepared before the clone.
#include "controlled_process/job.hpp"

#include "controlled_process/keeper.hpp"
#include "controlled_process/texts.hpp"

#include "util/state_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <linux/sched.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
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
// The most tasks (processes and threads: the kernel counts both) a job may
// hold, where the system sets no lower bound: far more than a build that
// runs a compiler per core needs, and a small share of a system's ids.
constexpr long kJobTasksCap = 4096;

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

// Where a cgroup v1 hierarchy with `controller` is mounted, and this
// process's group in it.
std::optional<fs::path> cgroup1_group(std::string_view controller) {
    std::optional<fs::path> mount_point;
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line) && !mount_point) {
            const auto dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            std::istringstream tail(line.substr(dash + 3));
            std::string type, source, options;
            tail >> type >> source >> options;
            if (type != "cgroup") continue;
            bool has = false;
            std::istringstream opts(options);
            for (std::string o; std::getline(opts, o, ',');) has = has || o == controller;
            if (!has) continue;
            std::istringstream head(line.substr(0, dash));
            std::string id, parent, devnum, root, point;
            head >> id >> parent >> devnum >> root >> point;
            if (root == "/") mount_point = fs::path(point);
        }
    }
    if (!mount_point) return std::nullopt;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // "N:controller[,controller...]:/path"
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::istringstream names(line.substr(first + 1, second - first - 1));
        for (std::string name; std::getline(names, name, ',');)
            if (name == controller) return *mount_point / fs::path(line.substr(second + 1)).relative_path();
    }
    return std::nullopt;
}

// A number file of a group (pids.max, pids.current); -1 when it is missing
// or says "max".
long read_count(const fs::path& path) {
    const std::string text = read_small_file(path);
    if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
    return std::atol(text.c_str());
}

// How many more tasks may start before a limit that holds this process is
// reached: the pids limits of its group and every group above it (up to
// `top`), and the system's own.
long room_for_tasks(fs::path group, const fs::path& top) {
    long room = LONG_MAX;
    for (bool last = false; !last; group = group.parent_path()) {
        last = group == top || !group.has_relative_path() || group.parent_path() == group;
        const long max = read_count(group / "pids.max");
        if (max >= 0) room = std::min(room, max - std::max(0L, read_count(group / "pids.current")));
    }
    // The system's: "running/total" tasks is the fourth field of loadavg.
    const std::string load = read_small_file("/proc/loadavg");
    const auto slash = load.find('/');
    const long tasks = slash == std::string::npos ? 0 : std::atol(load.c_str() + slash + 1);
    for (const char* file : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
        const long max = read_count(file);
        if (max > 0) room = std::min(room, max - tasks);
    }
    return room;
}

// The jobs' share of that room: half, so that however many tasks the jobs
// hold, the program keeps at least as many for its own (its web processes
// start while a command runs), and at most kJobTasksCap.
long job_task_limit(long room) { return std::clamp(room / 2, 0L, kJobTasksCap); }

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

// The jobs of this process that are still alive, and whether the program is
// ending (then no job may start). Cgroup jobs are also found below the jobs
// folder; every job is known by its keeper, listed here from its start
// until its tree has been ended, before the keeper is reaped (so that its id
// is not another process's while the program sweeps by it).
struct LiveJobs {
    // Spawns hold it shared over their clone, so that they run side by side
    // and the end, holding it alone, either sees a job or refuses it.
    std::shared_mutex gate;
    bool ending = false;  // under the gate
    std::mutex keeper_ids_mutex;
    std::set<pid_t> keeper_ids;
    std::set<pid_t> namespaced_keeper_ids;  // those of keeper_ids that are a namespace's init
    // Every keeper's control socket, from its start until its release.
    std::mutex keepers_mutex;
    std::set<int> keepers;
};

LiveJobs& live_jobs() {
    static LiveJobs* jobs = new LiveJobs;  // used at exit(): never destroyed
    return *jobs;
}

// A pidfd of this process, for every keeper: it turns readable once the
// program has ended, however it ended. Never closed.
int program_pidfd() {
    static const int fd = raise_fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    return fd;
}

// The namespaces a job's keeper is cloned into where the system allows: a
// PID namespace, and a mount namespace so that it can mount a /proc of its
// own there.
constexpr unsigned long long kJobNamespaces = CLONE_NEWPID | CLONE_NEWNS;

// ---- Containment state of the process ----

struct ContainmentState {
    std::mutex mutex;
    ContainmentStatus status;
    bool prepared = false;
    unsigned long long next_job = 0;
    // Where the jobs' tasks are counted when the cgroup v2 hierarchy has no
    // pids controller and a v1 one does (each job's keeper joins a group of
    // its own here); empty otherwise.
    fs::path pids_v1_dir;
    // The jobs folder's cgroup.kill, opened once: the program's end needs no
    // new descriptor to end every job group.
    int jobs_kill_fd = -1;
};

ContainmentState& containment() {
    static ContainmentState state;
    return state;
}

// ---- Starting a keeper ----
//
// Each job's processes descend from a keeper of its own (keeper.hpp), the
// program varn-job-keeper: the copy of this process that becomes it execs it
// at once, so that no keeper holds a copy of the desktop's memory.

using keeper::clone_process;
using keeper::Report;

// Where the keeper program is: beside this program's executable, as it is
// shipped; the test programs and benchmarks, which are not beside it, are
// told where the build puts it.
std::string find_keeper_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path beside = ec ? fs::path() : self.parent_path() / keeper::kProgramName;
#ifdef VARN_BUILT_JOB_KEEPER
    if (beside.empty() || ::access(beside.c_str(), X_OK) != 0) return VARN_BUILT_JOB_KEEPER;
#endif
    return beside.empty() ? std::string(keeper::kProgramName) : beside.string();
}

const std::string& keeper_program() {
    static const std::string path = find_keeper_program();
    return path;
}

// What the copy that becomes the keeper needs, prepared before the clone.
struct KeeperStart {
    const char* path = nullptr;
    std::vector<std::string> arg_store;
    std::vector<char*> argv;
    int fds[keeper::kArgCount - 1] = {};  // the descriptors of the command line, in order
    int report_fd = -1;
    int program_fd = -1;
    unsigned long long namespaces = 0;  // kJobNamespaces, or none
};

// The probe's child: exits at once inside the group or namespaces.
pid_t clone_probe(int cgroup_fd, int* pidfd_out, int* error, unsigned long long namespaces = 0) {
    const long pid = clone_process(cgroup_fd, 0, pidfd_out, namespaces);
    if (pid < 0) {
        *error = errno;
        return -1;
    }
    if (pid == 0) ::_exit(0);
    return static_cast<pid_t>(pid);
}

// The copy between clone and execve (async-signal-safe calls only): keeps
// only the keeper's descriptors, so that a copy of another job's control
// socket cannot keep that job's keeper from seeing the program go, and runs
// the keeper. A keeper that cannot be run is reported as the start's
// failure; the command never runs without one.
//
// The parent-death signal (kept across the execve) comes when the thread
// that cloned the keeper ends. A namespaced keeper is killed by it: the
// kernel then ends its namespace whole, whatever a command did to the
// keeper; it is cloned by the keepers' own thread, alive as long as the
// program. A keeper without a namespace must live to sweep its tree, so it
// is only woken: a command may have stopped it, and a stopped keeper would
// not see the program go. It is cloned by the thread that runs its job,
// which outlives the job (were it to end first, the signal would be lost,
// and is harmless). The program may have ended before the signal was set;
// then the keeper is not run.
[[noreturn]] void exec_keeper(const KeeperStart& start) {
    keeper::default_signals();
    ::prctl(PR_SET_PDEATHSIG, start.namespaces ? SIGKILL : SIGCONT);
    pollfd program{start.program_fd, POLLIN, 0};
    if (::poll(&program, 1, 0) != 0) ::_exit(127);
    constexpr int count = keeper::kArgCount - 1;
    keeper::close_all_but(start.fds, count);
    for (int fd : start.fds)
        if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
    char* const no_environment[] = {nullptr};
    ::execve(start.path, start.argv.data(), no_environment);
    keeper::write_report(start.report_fd, keeper::kReportKeeper, errno);
    ::_exit(127);
}

// The thread that clones every namespaced keeper. A parent-death signal
// follows the thread that cloned, not the process: were such a keeper
// cloned by a thread that ends before its job, it would be killed with its
// whole job. This thread never ends.
class KeeperCloner {
public:
    static KeeperCloner& get() {
        static KeeperCloner* cloner = new KeeperCloner;  // used at exit(): never destroyed
        return *cloner;
    }

    // Runs `work` on the thread and waits for it.
    void run(const std::function<void()>& work) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !work_; });
        work_ = &work;
        const auto mine = ++given_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_ >= mine; });
    }

private:
    KeeperCloner() {
        std::thread([this] {
            std::unique_lock lock(mutex_);
            while (true) {
                changed_.wait(lock, [&] { return work_ != nullptr; });
                (*work_)();
                work_ = nullptr;
                ++done_;
                changed_.notify_all();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* work_ = nullptr;
    unsigned long long given_ = 0, done_ = 0;
};

pid_t clone_keeper(const KeeperStart& start, int* pidfd_out, int* error) {
    // No exit signal, but only until the keeper's execve: the kernel gives
    // an exec'd process SIGCHLD as its exit signal. From then on, a SIGCHLD
    // set to be ignored (or SA_NOCLDWAIT) or a waitpid(-1) anywhere in the
    // program would reap a keeper behind our back, and its id could go to
    // another process while the program still sweeps its tree by it.
    // Nothing in the program does either; GLib's child watches wait for
    // their own children by id.
    long pid = -1;
    const auto clone = [&] {
        pid = clone_process(-1, 0, pidfd_out, start.namespaces);
        if (pid < 0) *error = errno;
        if (pid == 0) exec_keeper(start);
    };
    // Handing the clone over costs two wake-ups, which a loaded machine
    // makes slow: only the keepers that need it take that way.
    if (start.namespaces)
        KeeperCloner::get().run(clone);
    else
        clone();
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

// Tries one child in namespaces of a job's own; the errno of the clone
// (EPERM without the right to make them, EINVAL where the kernel has none).
int probe_namespaces() {
    int pidfd = -1, error = 0;
    const pid_t pid = clone_probe(-1, &pidfd, &error, kJobNamespaces);
    if (pid > 0) {
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
        ::close(pidfd);
    }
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

// Moves this process into a leaf group of its own below `home`.
bool move_into_leaf(const fs::path& home, const std::string& tag) {
    const fs::path leaf = home / (std::string(kDesktopPrefix) + tag);
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (write_file(leaf / "cgroup.procs", "0")) return true;
    ::rmdir(leaf.c_str());
    return false;
}

// Whether a group's controllers file lists `name`.
bool lists_controller(const fs::path& file, std::string_view name) {
    std::istringstream in(read_small_file(file));
    for (std::string word; in >> word;)
        if (word == name) return true;
    return false;
}

// Gives the jobs a limit of tasks of their own (job_task_limit), so that a
// fork tree of a job runs out inside it and leaves the program room to start
// its web processes: in the v2 hierarchy where it has the pids controller
// (enabled for the jobs folder, which may need the program to leave its
// group for a leaf, as groups that hold processes cannot pass controllers
// on), else in a v1 pids hierarchy where there is one.
void limit_job_tasks(ContainmentStatus& status, const ContainmentSetup& setup, const fs::path& mount,
                     const std::string& tag, bool moved) {
    auto& c = containment();
    const fs::path& home = status.home;
    const fs::path& jobs = status.jobs_dir;
    if (lists_controller(home / "cgroup.controllers", "pids")) {
        int error = 0;
        bool enabled = lists_controller(home / "cgroup.subtree_control", "pids") ||
                       write_file(home / "cgroup.subtree_control", "+pids", &error);
        if (!enabled && error == EBUSY && setup.allow_move_self && !moved && move_into_leaf(home, tag))
            enabled = write_file(home / "cgroup.subtree_control", "+pids", &error);
        if (enabled) enabled = write_file(jobs / "cgroup.subtree_control", "+pids", &error);
        const long limit = job_task_limit(room_for_tasks(home, mount));
        if (enabled && limit > 0 && write_file(jobs / "pids.max", std::to_string(limit), &error)) {
            status.job_tasks = limit;
            return;
        }
        status.job_tasks_reason = "cannot limit the jobs' tasks: " + errno_text(error ? error : ENOSPC);
        return;
    }
    const auto v1_home = cgroup1_group("pids");
    if (!v1_home) {
        status.job_tasks_reason = "no pids controller";
        return;
    }
    const fs::path v1_jobs = *v1_home / (std::string(kJobsPrefix) + tag);
    const long limit = job_task_limit(room_for_tasks(*v1_home, v1_home->root_path()));
    if (limit <= 0) {
        status.job_tasks_reason = "cannot limit the jobs' tasks: " + errno_text(ENOSPC);
        return;
    }
    if (::mkdir(v1_jobs.c_str(), 0755) != 0 && errno != EEXIST) {
        status.job_tasks_reason = "cannot limit the jobs' tasks: " + errno_text(errno);
        return;
    }
    int error = 0;
    if (!write_file(v1_jobs / "pids.max", std::to_string(limit), &error)) {
        ::rmdir(v1_jobs.c_str());
        status.job_tasks_reason = "cannot limit the jobs' tasks: " + errno_text(error);
        return;
    }
    c.pids_v1_dir = v1_jobs;
    status.job_tasks = limit;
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
    bool moved = false;
    if (error == EBUSY && setup.allow_move_self) {
        // Our own group holds processes and may not hold groups beside
        // them: move this process into a leaf of its own and put the job
        // groups beside that leaf.
        if (move_into_leaf(home, tag)) {
            moved = true;
            error = probe_group(jobs);
            if (error != 0) {
                write_file(home / "cgroup.procs", "0");
                ::rmdir((home / (std::string(kDesktopPrefix) + tag)).c_str());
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
    limit_job_tasks(status, setup, *mount, tag, moved);
    return status;
}

}  // namespace

ContainmentStatus prepare_process_containment(const ContainmentSetup& setup) {
    auto& c = containment();
    std::lock_guard lock(c.mutex);
    if (!c.prepared) {
        c.status = prepare_locked(setup);
        if (c.status.cgroup)
            c.jobs_kill_fd = raise_fd(::open((c.status.jobs_dir / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
        if (setup.pid_namespace) {
            const int error = probe_namespaces();
            c.status.pid_namespace = error == 0;
            if (error != 0) c.status.namespace_reason = "cannot make a PID namespace: " + errno_text(error);
        }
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
    if (const auto v1_home = cgroup1_group("pids")) removed += remove_stale_groups(*v1_home);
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
    pid_t pid = -1;     // the job's child, as this process sees it
    pid_t keeper = -1;  // its keeper, this process's own child
    bool namespaced = false;
    int pidfd = -1;  // the keeper's
    int control_fd = -1;
    int status_fd = -1;      // the child's exit status arrives here
    fs::path group;          // empty in the fallback
    int group_kill_fd = -1;  // the group's cgroup.kill, opened at the start
    fs::path pids_group;     // the job's group in a v1 pids hierarchy, or empty
    // Whether the program's own sweep of the tree could not read the process
    // table (no descriptor or memory left): then only the keeper can end
    // the tree, and it is not killed.
    bool sweep_failed = false;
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

    // Asks the keeper to end the whole tree, and wakes it should a command
    // have stopped it; it may have left already (unreaped, its id is still
    // its own).
    void tell_keeper_to_end() const {
        if (control_fd >= 0) (void)::send(control_fd, "e", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (keeper > 0) ::kill(keeper, SIGCONT);
    }

    std::expected<void, std::string> terminate() {
        tell_keeper_to_end();
        if (!group.empty()) {
            if (group_kill_fd >= 0 && ::pwrite(group_kill_fd, "1", 1, 0) == 1) return {};
            int error = 0;
            if (!kill_group(group, &error)) return std::unexpected(errno_text(error ? error : EIO));
            return {};
        }
        if (keeper::end_process_trees({keeper}) < 0) sweep_failed = true;
        return {};
    }

    // Waits, up to a bound, for the keeper to leave; then it is killed,
    // unless the program could not sweep the tree itself: then the keeper,
    // woken again, is the only one that can, and is waited for. It stays
    // unreaped: until the release, its id (and so the session and process
    // group the fallback ties the tree by) cannot be given to another
    // process.
    void wait_keeper_gone() const {
        pollfd p{pidfd, POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + kGroupEmptyWait;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (sweep_failed && group.empty()) {
                    ::kill(keeper, SIGCONT);
                    deadline = std::chrono::steady_clock::now() + kGroupEmptyWait;
                    continue;
                }
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                return;
            }
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0 || (r < 0 && errno != EINTR)) return;
        }
    }

    // Whether the keeper, gone by now, left by its own exit(0), which it
    // makes only once nothing of its tree is left; it stays unreaped.
    bool keeper_ended_itself() const {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                     WEXITED | WNOHANG | WNOWAIT | __WALL) != 0)
            return false;
        return info.si_pid != 0 && info.si_code == CLD_EXITED && info.si_status == 0;
    }

    void reap_keeper() const {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
        } while (r < 0 && errno == EINTR);
    }

    void release() {
        if (keeper <= 0) {
            close_fd(group_kill_fd);
            return;
        }
        close_fd(stdin_fd);
        (void)terminate();
        wait_keeper_gone();
        {
            std::lock_guard lock(live_jobs().keepers_mutex);
            live_jobs().keepers.erase(control_fd);
        }
        close_fd(control_fd);
        // Whatever a keeper that was killed or stopped left (in its session,
        // below it, or moved out of its group) ends while the keeper is still
        // unreaped. A keeper that ended by itself left nothing; a namespaced
        // keeper's end took its namespace with it.
        if (group.empty() || (!namespaced && !keeper_ended_itself())) (void)keeper::end_process_trees({keeper});
        if (!group.empty()) {
            if (wait_group_empty(group, kGroupEmptyWait)) {
                for (int i = 0; i < 100 && ::rmdir(group.c_str()) != 0 && errno == EBUSY; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // A group that would not empty stays; the next start removes it.
        }
        {
            std::lock_guard lock(live_jobs().keeper_ids_mutex);
            live_jobs().keeper_ids.erase(keeper);
            live_jobs().namespaced_keeper_ids.erase(keeper);
        }
        reap_keeper();
        if (!pids_group.empty()) {
            // The keeper was its last task; a dying one may hold it a moment.
            for (int i = 0; i < 100 && ::rmdir(pids_group.c_str()) != 0 && errno == EBUSY; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close_fd(group_kill_fd);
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
bool JobBoundedChild::namespaced() const { return impl_->namespaced; }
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

// A pipe whose ends have numbers of at least 3.
struct Pipe {
    util::Fd read;
    util::Fd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = util::Fd(raise_fd(fds[0]));
        write = util::Fd(raise_fd(fds[1]));
        return read.get() >= 0 && write.get() >= 0;
    }
};

// Runs its work when the scope is left.
template <class Work>
class AtScopeExit {
public:
    explicit AtScopeExit(Work work) : work_(std::move(work)) {}
    AtScopeExit(const AtScopeExit&) = delete;
    AtScopeExit& operator=(const AtScopeExit&) = delete;
    ~AtScopeExit() { work_(); }

private:
    Work work_;
};

// The id, as this process sees it, of the keeper's child whose id in the
// keeper's namespace is `inner` (the last id on the NSpid line of its status
// file); -1 when it has gone already.
pid_t outer_pid(pid_t keeper, pid_t inner) {
    const std::string k = std::to_string(keeper);
    std::istringstream children(read_small_file("/proc/" + k + "/task/" + k + "/children"));
    for (std::string child; children >> child;) {
        std::istringstream status(read_small_file("/proc/" + child + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::istringstream ids(line.substr(6));
            pid_t id = -1, last = -1;
            while (ids >> id) last = id;
            if (last == inner) return static_cast<pid_t>(std::atol(child.c_str()));
        }
    }
    return -1;
}

}  // namespace

std::expected<JobBoundedChild, SpawnError> spawn_job_bounded(const SpawnRequest& request) {
    using Kind = SpawnError::Kind;
    const auto failed = [](Kind kind, int error) { return std::unexpected(SpawnError{kind, errno_text(error)}); };
    const bool automatic = request.containment == Containment::automatic;
    const bool want_group = automatic && containment_status().cgroup;
    const bool want_namespace = automatic && containment_status().pid_namespace;
    {
        std::shared_lock lock(live_jobs().gate);
        if (live_jobs().ending) return failed(Kind::start, ECANCELED);
    }

    auto impl = std::make_unique<JobBoundedChild::Impl>();
    // The job's group, removed on every way out until a keeper runs in it;
    // from then on the release removes it.
    fs::path unkept_group;
    const AtScopeExit remove_unkept_group([&] {
        if (!unkept_group.empty()) ::rmdir(unkept_group.c_str());
    });
    fs::path unkept_pids_group;
    const AtScopeExit remove_unkept_pids_group([&] {
        if (!unkept_pids_group.empty()) ::rmdir(unkept_pids_group.c_str());
    });
    util::Fd cgroup, pids_procs;
    if (want_group) {
        auto& c = containment();
        unsigned long long n;
        fs::path pids_v1_dir;
        {
            std::lock_guard lock(c.mutex);
            n = ++c.next_job;
            pids_v1_dir = c.pids_v1_dir;
        }
        const std::string name = "job-" + std::to_string(n);
        const fs::path group = c.status.jobs_dir / name;
        if (::mkdir(group.c_str(), 0755) != 0) return failed(Kind::job, errno);
        unkept_group = group;
        // The job's own limit of tasks, set before anything runs in it.
        const std::string tasks = std::to_string(containment_status().job_tasks);
        int error = 0;
        if (pids_v1_dir.empty() && containment_status().job_tasks > 0 && !write_file(group / "pids.max", tasks, &error))
            return failed(Kind::job, error);
        cgroup = util::Fd(::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (cgroup.get() < 0) return failed(Kind::job, errno);
        impl->group_kill_fd = raise_fd(::open((group / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
        impl->group = group;
        if (!pids_v1_dir.empty()) {
            const fs::path pids_group = pids_v1_dir / name;
            if (::mkdir(pids_group.c_str(), 0755) != 0) return failed(Kind::job, errno);
            unkept_pids_group = pids_group;
            if (!write_file(pids_group / "pids.max", tasks, &error)) return failed(Kind::job, error);
            pids_procs = util::Fd(raise_fd(::open((pids_group / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)));
            if (pids_procs.get() < 0) return failed(Kind::job, errno);
            impl->pids_group = pids_group;
        }
    }

    Pipe in, out, err, report, status;
    util::Fd null_input;
    bool ok = out.open() && err.open() && report.open() && status.open();
    if (ok && request.pipe_stdin) ok = in.open();
    if (ok && !request.pipe_stdin) {
        null_input = util::Fd(raise_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        ok = null_input.get() >= 0;
    }
    if (!ok) return failed(Kind::start, errno);

    // What the child runs, for the keeper to read.
    keeper::Plan child;
    child.cwd = request.cwd;
    child.candidates = exec_candidates(request.program, request.env);
    child.argv.reserve(request.args.size() + 1);
    child.argv.push_back(request.program);
    for (const auto& a : request.args) child.argv.push_back(a);
    for (const auto& [name, value] : request.env) child.envp.push_back(name + "=" + value);
    const util::Fd plan_file(raise_fd(::memfd_create("varn-job-plan", MFD_CLOEXEC)));
    if (plan_file.get() < 0) return failed(Kind::start, errno);
    if (const int err = util::write_all(plan_file.get(), keeper::encode_plan(child))) return failed(Kind::start, err);
    int control[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return failed(Kind::start, errno);
    util::Fd own_control(raise_fd(control[0]));
    util::Fd keeper_control(raise_fd(control[1]));
    if (own_control.get() < 0 || keeper_control.get() < 0) return failed(Kind::start, errno);

    // Everything the copy that becomes the keeper needs, built before the
    // clone.
    KeeperStart start;
    start.path = keeper_program().c_str();
    start.report_fd = report.write.get();
    start.program_fd = program_pidfd();
    start.namespaces = want_namespace ? kJobNamespaces : 0;
    const int fds[] = {plan_file.get(), report.write.get(), keeper_control.get(), status.write.get(),
                       request.pipe_stdin ? in.read.get() : null_input.get(), out.write.get(), err.write.get(),
                       cgroup.get(), pids_procs.get(),
                       // A namespaced keeper learns of the program's end from
                       // its parent-death signal and holds nothing of it.
                       want_namespace ? -1 : start.program_fd};
    static_assert(std::size(fds) == keeper::kArgCount - 1);
    start.arg_store.push_back(keeper::kProgramName);
    for (std::size_t i = 0; i < std::size(fds); ++i) {
        start.fds[i] = fds[i];
        start.arg_store.push_back(std::to_string(fds[i]));
    }
    for (auto& a : start.arg_store) start.argv.push_back(a.data());
    start.argv.push_back(nullptr);

    int error = 0;
    pid_t keeper;
    {
        // The program's end either sees this job or has already refused it.
        std::shared_lock lock(live_jobs().gate);
        if (live_jobs().ending) return failed(Kind::start, ECANCELED);
        keeper = clone_keeper(start, &impl->pidfd, &error);
        if (keeper > 0) {
            {
                std::lock_guard keepers_lock(live_jobs().keepers_mutex);
                live_jobs().keepers.insert(own_control.get());
            }
            std::lock_guard ids_lock(live_jobs().keeper_ids_mutex);
            live_jobs().keeper_ids.insert(keeper);
            if (want_namespace) live_jobs().namespaced_keeper_ids.insert(keeper);
        }
    }
    if (keeper < 0) return failed(Kind::start, error);
    unkept_group.clear();
    unkept_pids_group.clear();
    impl->keeper = keeper;
    impl->namespaced = want_namespace;
    impl->control_fd = own_control.release();
    impl->status_fd = status.read.release();
    // The keeper has its own copies of these; the report pipe must lose its
    // last writer here for its end to be seen.
    for (util::Fd* given : {&keeper_control, &status.write, &in.read, &out.write, &err.write, &report.write,
                            &null_input, &cgroup, &pids_procs})
        given->reset();

    // The keeper reports the child's id, or why it could not be made; the
    // pipe closes at the child's successful execve, or an errno arrives
    // when its program, or the keeper itself, could not be run.
    std::optional<SpawnError> failure;
    bool child_started = false;
    while (true) {
        Report r{};
        ssize_t n;
        do {
            n = ::read(report.read.get(), &r, sizeof r);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof r)) {
            if (!child_started && !failure) failure = SpawnError{Kind::start, errno_text(ECHILD)};
            break;
        }
        if (r.kind == keeper::kReportStarted) {
            child_started = true;
            impl->pid = want_namespace ? outer_pid(keeper, r.value) : r.value;
        } else if (r.kind == keeper::kReportKeeper) {
            failure = SpawnError{Kind::start, std::string(keeper::kProgramName) + ": " + errno_text(r.value)};
        } else if (r.kind == keeper::kReportClone) {
            // A clone into the group that the kernel refuses is the group's
            // fault; running out of processes or memory is the start's.
            const bool assign = !impl->group.empty() && r.value != EAGAIN && r.value != ENOMEM;
            failure = SpawnError{assign ? Kind::assign : Kind::start, errno_text(r.value)};
        } else {
            failure = SpawnError{Kind::start, errno_text(r.value)};
        }
    }
    if (failure) {
        JobBoundedChild failed_child(std::move(impl));  // released here: reaped, group removed
        return std::unexpected(*failure);
    }

    impl->stdin_fd = in.write.release();
    impl->stdout_fd = out.read.release();
    impl->stderr_fd = err.read.release();
    return JobBoundedChild(std::move(impl));
}

JobsEnded end_all_jobs() {
    JobsEnded ended;
    auto& live = live_jobs();
    std::unique_lock lock(live.gate);
    live.ending = true;
    {
        // Every keeper that still can ends its tree; they are not waited for.
        std::lock_guard keepers_lock(live.keepers_mutex);
        for (int fd : live.keepers) (void)::send(fd, "e", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    {
        // A command may have stopped its keeper: every keeper is woken, and
        // every tree is swept by its keeper's id (what left the job's group,
        // session or process group included); then the keepers are killed,
        // which ends each namespaced job whole. Held over both: no keeper
        // leaves the list (to be reaped, its id free for another process)
        // before its tree is ended. A sweep that could not read the process
        // table (a command may have lowered the program's descriptor limit)
        // leaves the other keepers alive: they were told to end their trees,
        // and learn of the program's end from the kernel, with no new
        // descriptor.
        std::lock_guard ids_lock(live.keeper_ids_mutex);
        for (pid_t keeper : live.keeper_ids) ::kill(keeper, SIGCONT);
        const int swept = keeper::end_process_trees(live.keeper_ids);
        ended.fallback_processes = std::max(swept, 0);
        for (pid_t keeper : live.keeper_ids)
            if (swept >= 0 || live.namespaced_keeper_ids.count(keeper)) ::kill(keeper, SIGKILL);
    }

    auto& c = containment();
    fs::path jobs, pids_v1_dir;
    int jobs_kill_fd = -1;
    {
        std::lock_guard state_lock(c.mutex);
        if (c.prepared && c.status.cgroup) {
            jobs = c.status.jobs_dir;
            pids_v1_dir = c.pids_v1_dir;
            jobs_kill_fd = c.jobs_kill_fd;
        }
    }
    std::error_code ec;
    if (jobs.empty() || !fs::exists(jobs, ec)) return ended;
    // One write ends the processes of every job group below the folder.
    if ((jobs_kill_fd < 0 || ::pwrite(jobs_kill_fd, "1", 1, 0) != 1) && !write_file(jobs / "cgroup.kill", "1")) {
        for (const auto& entry : fs::directory_iterator(jobs, ec))
            if (entry.is_directory(ec)) kill_group(entry.path());
    }
    // The threads that ran the jobs are not waited for; only the kernel,
    // briefly, so that the groups can go.
    wait_group_empty(jobs, kExitGroupWait);
    for (const auto& entry : fs::directory_iterator(jobs, ec))
        if (entry.is_directory(ec)) ended.groups_removed += remove_empty_groups(entry.path());
    ::rmdir(jobs.c_str());
    // The v1 groups go with their keepers, killed above; what stays busy is
    // removed by the next start.
    if (!pids_v1_dir.empty()) (void)remove_empty_groups(pids_v1_dir);
    return ended;
}

}  // namespace varn::controlled_process
