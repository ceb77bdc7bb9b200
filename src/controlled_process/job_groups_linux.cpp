// Where job groups live (cgroup v2, with the jobs' tasks counted in a v1
// pids hierarchy where v2 has no pids controller), the limit of tasks they
// get and its watch, the thawing of what a command froze, and the removal
// of what an ended program left. See job.hpp.
#include "controlled_process/job_internal_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace varn::controlled_process {

namespace jobs_impl {

bool write_file(const fs::path& path, std::string_view text, int* error) {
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

ContainmentState& containment() {
    static ContainmentState state;
    return state;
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

bool kill_group(const fs::path& group, int kill_fd, int* error) {
    if (kill_fd >= 0 && ::pwrite(kill_fd, "1", 1, 0) == 1) return true;
    if (write_file(group / "cgroup.kill", "1", error)) return true;
    // Kernels before 5.14 have no cgroup.kill: signal every member instead.
    bool any = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(group, ec))
        if (entry.is_directory(ec)) any = kill_group(entry.path()) || any;
    std::istringstream procs(read_small_file(group / "cgroup.procs"));
    for (pid_t pid; procs >> pid;) {
        ::kill(pid, SIGKILL);
        any = true;
    }
    return any || !group_populated(group);
}

namespace {

// Thaws `group` and the groups above it, up to the hierarchy's root, where
// `file` says one of `frozen`.
void thaw_upwards(const fs::path& mount, const fs::path& group, const char* file,
                  std::initializer_list<std::string_view> frozen, std::string_view thawed) {
    if (mount.empty() || group.empty()) return;
    for (fs::path at = mount / group; at != mount && at.has_relative_path(); at = at.parent_path()) {
        const std::string state = read_small_file(at / file);
        for (std::string_view f : frozen)
            if (state.starts_with(f)) write_file(at / file, thawed);
    }
}

}  // namespace

void thaw_process(pid_t pid, const fs::path& v2, const fs::path& freezer) {
    std::istringstream groups(read_small_file("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(groups, line);) {
        // "N:controller[,controller...]:/path"; the v2 group is "0::/path".
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const fs::path group = fs::path(line.substr(second + 1)).relative_path();
        if (line.starts_with("0::")) {
            thaw_upwards(v2, group, "cgroup.freeze", {"1"}, "0");
            continue;
        }
        std::istringstream names(line.substr(first + 1, second - first - 1));
        for (std::string name; std::getline(names, name, ',');)
            if (name == "freezer") thaw_upwards(freezer, group, "freezer.state", {"FROZEN", "FREEZING"}, "THAWED");
    }
}

namespace {

// The watched limits, by their inotify watch, and the one thread that
// wakes at a write to any of them.
struct LimitWatches {
    struct Watch {
        int file_fd = -1;  // the limit's file, open for reading and writing it back
        long limit = 0;
        int kill_fd = -1;  // the job group's cgroup.kill, or -1
    };
    std::mutex mutex;
    int inotify_fd = -1;
    std::map<int, Watch> by_watch;
};

LimitWatches& limit_watches() {
    static auto* watches = new LimitWatches;  // its thread outlives exit(): never destroyed
    return *watches;
}

// Sets a limit that is no longer the program's back (the file is held open,
// so a mode changed under it does not keep it out), then ends the job
// whose own limit it was: what it started meanwhile goes with it.
void check_limit(const LimitWatches::Watch& watch) {
    char text[32];
    const ssize_t n = ::pread(watch.file_fd, text, sizeof text, 0);
    const std::string want = std::to_string(watch.limit);
    if (n > 0 && std::string_view(text, static_cast<std::size_t>(n)) == want + "\n") return;
    (void)::pwrite(watch.file_fd, want.data(), want.size(), 0);
    if (watch.kill_fd >= 0) (void)::pwrite(watch.kill_fd, "1", 1, 0);
}

void watch_limits(int inotify_fd) {
    alignas(inotify_event) char events[4096];
    while (true) {
        const ssize_t n = ::read(inotify_fd, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto& watches = limit_watches();
        std::lock_guard lock(watches.mutex);
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                for (const auto& [id, watch] : watches.by_watch) check_limit(watch);
            } else if (const auto found = watches.by_watch.find(event.wd); found != watches.by_watch.end()) {
                check_limit(found->second);
            }
        }
    }
}

}  // namespace

int watch_task_limit(const fs::path& file, long limit, int kill_fd) {
    auto& watches = limit_watches();
    std::lock_guard lock(watches.mutex);
    const auto refuse = [&] {
        const int e = errno;
        if (kill_fd >= 0) ::close(kill_fd);
        errno = e;
        return -1;
    };
    if (watches.inotify_fd < 0) {
        const int fd = raise_fd(::inotify_init1(IN_CLOEXEC));
        if (fd < 0) return refuse();
        try {
            std::thread(watch_limits, fd).detach();
        } catch (const std::system_error& e) {
            ::close(fd);
            errno = e.code().value();
            return refuse();
        }
        watches.inotify_fd = fd;
    }
    const int file_fd = raise_fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (file_fd < 0) return refuse();
    const int id = ::inotify_add_watch(watches.inotify_fd, file.c_str(), IN_MODIFY);
    if (id < 0) {
        const int e = errno;
        ::close(file_fd);
        errno = e;
        return refuse();
    }
    const auto& watch = watches.by_watch[id] = {file_fd, limit, kill_fd};
    // A write before the watch was in place.
    check_limit(watch);
    return id;
}

void unwatch_task_limit(int id) {
    if (id < 0) return;
    auto& watches = limit_watches();
    std::lock_guard lock(watches.mutex);
    const auto found = watches.by_watch.find(id);
    if (found == watches.by_watch.end()) return;
    ::inotify_rm_watch(watches.inotify_fd, id);
    ::close(found->second.file_fd);
    if (found->second.kill_fd >= 0) ::close(found->second.kill_fd);
    watches.by_watch.erase(found);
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

}  // namespace jobs_impl

namespace {

using namespace jobs_impl;

constexpr std::string_view kJobsPrefix = "varn-jobs-";
constexpr std::string_view kDesktopPrefix = "varn-desktop-";
// The most tasks (processes and threads: the kernel counts both) a job may
// hold, where the system sets no lower bound: far more than a build that
// runs a compiler per core needs, and a small share of a system's ids.
constexpr long kJobTasksCap = 4096;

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

// Where the cgroup hierarchies are mounted and this process's group in
// each, read once: the start needs them several times.
struct CgroupLayout {
    std::optional<fs::path> v2_mount;
    std::optional<fs::path> v2_home;  // this process's group in the v2 hierarchy
    // By controller: where its v1 hierarchy is mounted, and this process's
    // group there.
    std::map<std::string, fs::path, std::less<>> v1_mounts;
    std::map<std::string, fs::path, std::less<>> v1_homes;

    fs::path freezer_mount() const {
        const auto at = v1_mounts.find("freezer");
        return at == v1_mounts.end() ? fs::path() : at->second;
    }
    std::optional<fs::path> v1_home(std::string_view controller) const {
        const auto at = v1_homes.find(controller);
        if (at == v1_homes.end()) return std::nullopt;
        return at->second;
    }
};

CgroupLayout read_cgroup_layout() {
    CgroupLayout layout;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, devnum, root, mount_point;
        head >> id >> parent >> devnum >> root >> mount_point;
        // Only mounts of a hierarchy's root show where its groups are.
        if (root != "/") continue;
        if (type == "cgroup2" && !layout.v2_mount) layout.v2_mount = fs::path(mount_point);
        if (type != "cgroup") continue;
        std::istringstream opts(options);
        for (std::string o; std::getline(opts, o, ',');) layout.v1_mounts.try_emplace(o, mount_point);
    }
    std::ifstream groups("/proc/self/cgroup");
    std::optional<std::string> own;
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::")) {
            if (!own) own = line.substr(3);
            continue;
        }
        // "N:controller[,controller...]:/path"
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::istringstream names(line.substr(first + 1, second - first - 1));
        for (std::string name; std::getline(names, name, ',');) {
            const auto mount = layout.v1_mounts.find(name);
            if (mount != layout.v1_mounts.end())
                layout.v1_homes.try_emplace(name, mount->second / fs::path(line.substr(second + 1)).relative_path());
        }
    }
    if (layout.v2_mount && own) layout.v2_home = *layout.v2_mount / fs::path(*own).relative_path();
    return layout;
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

// Ends and removes a job group and everything below it.
void remove_group_tree(const fs::path& group, const CgroupLayout& layout) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(group, ec)) {
        if (entry.is_directory(ec)) remove_group_tree(entry.path(), layout);
    }
    // What a command froze would not end: a v1 freezer holds even SIGKILL.
    std::istringstream procs(read_small_file(group / "cgroup.procs"));
    for (pid_t pid; procs >> pid;) thaw_process(pid, layout.v2_mount.value_or(fs::path()), layout.freezer_mount());
    kill_group(group);
    wait_group_empty(group, std::chrono::milliseconds(2000));
    ::rmdir(group.c_str());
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

int remove_stale_groups(const fs::path& dir, const CgroupLayout& layout) {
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
        remove_group_tree(entry.path(), layout);
        ++removed;
    }
    return removed;
}

fs::path leaf_of(const fs::path& home, const std::string& tag) { return home / (std::string(kDesktopPrefix) + tag); }

// Moves this process into a leaf group of its own below `home`.
bool move_into_leaf(const fs::path& home, const std::string& tag) {
    const fs::path leaf = leaf_of(home, tag);
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (write_file(leaf / "cgroup.procs", "0")) return true;
    ::rmdir(leaf.c_str());
    return false;
}

// Undoes move_into_leaf: back into `home`, and the leaf goes.
void leave_leaf(const fs::path& home, const std::string& tag) {
    write_file(home / "cgroup.procs", "0");
    ::rmdir(leaf_of(home, tag).c_str());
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
void limit_job_tasks(ContainmentStatus& status, const ContainmentSetup& setup, const CgroupLayout& layout,
                     const std::string& tag, bool moved) {
    auto& c = containment();
    const fs::path& home = status.home;
    const fs::path& jobs = status.jobs_dir;
    if (lists_controller(home / "cgroup.controllers", "pids")) {
        int error = 0;
        bool enabled = lists_controller(home / "cgroup.subtree_control", "pids") ||
                       write_file(home / "cgroup.subtree_control", "+pids", &error);
        if (!enabled && error == EBUSY && setup.allow_move_self && !moved && move_into_leaf(home, tag)) {
            enabled = write_file(home / "cgroup.subtree_control", "+pids", &error);
            // Other processes still hold the group: the move bought nothing.
            if (!enabled) leave_leaf(home, tag);
        }
        if (enabled) enabled = write_file(jobs / "cgroup.subtree_control", "+pids", &error);
        const long limit = job_task_limit(room_for_tasks(home, *layout.v2_mount));
        if (enabled && limit > 0 && write_file(jobs / "pids.max", std::to_string(limit), &error)) {
            status.job_tasks = limit;
            (void)watch_task_limit(jobs / "pids.max", limit, -1);
            return;
        }
        status.job_tasks_reason = "cannot limit the jobs' tasks: " + errno_text(error ? error : ENOSPC);
        return;
    }
    const auto v1_home = layout.v1_home("pids");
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
    (void)watch_task_limit(v1_jobs / "pids.max", limit, -1);
}

int remove_stale_in(const CgroupLayout& layout) {
    if (!layout.v2_home) return 0;
    const fs::path& home = *layout.v2_home;
    int removed = remove_stale_groups(home, layout);
    if (home.filename().string().rfind(kDesktopPrefix, 0) == 0)
        removed += remove_stale_groups(home.parent_path(), layout);
    if (const auto v1_home = layout.v1_home("pids")) removed += remove_stale_groups(*v1_home, layout);
    return removed;
}

ContainmentStatus prepare_locked(const ContainmentSetup& setup, const CgroupLayout& layout) {
    ContainmentStatus status;
    if (!layout.v2_home) {
        status.fallback_reason = "no cgroup v2 hierarchy";
        return status;
    }
    const fs::path& home = *layout.v2_home;
    const std::string self_pid = std::to_string(::getpid());
    const std::string tag = self_pid + "-" + process_start_time(self_pid);
    // A desktop that moved itself into a leaf left its original group as the
    // parent of that leaf: look for stale groups there too.
    status.stale_groups_removed = remove_stale_in(layout);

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
            if (error != 0) leave_leaf(home, tag);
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
    limit_job_tasks(status, setup, layout, tag, moved);
    return status;
}

}  // namespace

ContainmentStatus prepare_process_containment(const ContainmentSetup& setup) {
    auto& c = containment();
    std::lock_guard lock(c.mutex);
    if (!c.prepared) {
        const CgroupLayout layout = read_cgroup_layout();
        c.v2_mount = layout.v2_mount.value_or(fs::path());
        c.freezer_v1_mount = layout.freezer_mount();
        c.status = prepare_locked(setup, layout);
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

int remove_stale_job_groups() { return remove_stale_in(read_cgroup_layout()); }

const ContainmentStatus& containment_status() {
    auto& c = containment();
    {
        std::lock_guard lock(c.mutex);
        if (c.prepared) return c.status;
    }
    prepare_process_containment();
    return c.status;
}

}  // namespace varn::controlled_process
