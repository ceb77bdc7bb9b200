// The Linux job itself: its start (the stages of spawn_job_bounded), its
// release and the program's end. See job.hpp for the model.
#include "controlled_process/job_internal_linux.hpp"

#include "controlled_process/texts.hpp"

#include "util/state_file.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace varn::controlled_process {

namespace jobs_impl {

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

namespace {

// Removes an empty group, waiting a moment for a task on its way out.
void remove_when_free(const fs::path& group) {
    for (int i = 0; i < 100 && ::rmdir(group.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int raise_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace jobs_impl

using namespace jobs_impl;

namespace {

// How long the end of a job waits for its group to report no process.
constexpr auto kGroupEmptyWait = std::chrono::seconds(10);
// How long the program's end waits for the kernel to empty the killed job
// groups before removing them: killed processes are gone within
// milliseconds, and one stuck in the kernel must not hold the exit.
constexpr auto kExitGroupWait = std::chrono::milliseconds(500);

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

void thaw_keeper(pid_t keeper) {
    auto& c = containment();
    fs::path v2, freezer;
    {
        std::lock_guard lock(c.mutex);
        v2 = c.v2_mount;
        freezer = c.freezer_v1_mount;
    }
    thaw_process(keeper, v2, freezer);
}

}  // namespace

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
    int limit_watch = -1;    // the watch on the job's limit of tasks, or -1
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
            int error = 0;
            if (!kill_group(group, group_kill_fd, &error)) return std::unexpected(errno_text(error ? error : EIO));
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
                // A command may have frozen it, which holds even SIGKILL in
                // a v1 freezer.
                thaw_keeper(keeper);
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
            unwatch_task_limit(std::exchange(limit_watch, -1));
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
        unwatch_task_limit(std::exchange(limit_watch, -1));
        if (!group.empty()) {
            if (wait_group_empty(group, kGroupEmptyWait)) {
                remove_when_free(group);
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
            remove_when_free(pids_group);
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

namespace {

using Kind = SpawnError::Kind;

std::unexpected<SpawnError> failed(Kind kind, int error) {
    return std::unexpected(SpawnError{kind, errno_text(error)});
}

// The job's group (and its group in a v1 pids hierarchy), removed on every
// way out until a keeper runs in it; from then on the release removes it.
struct JobGroup {
    fs::path group;
    fs::path pids_group;
    util::Fd dir;         // the group, for the child's clone into it
    util::Fd pids_procs;  // the v1 group's cgroup.procs, for the keeper to join
    int limit_watch = -1;
    bool kept = false;

    JobGroup() = default;
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;
    ~JobGroup() {
        if (kept) return;
        unwatch_task_limit(limit_watch);
        if (!pids_group.empty()) ::rmdir(pids_group.c_str());
        if (!group.empty()) ::rmdir(group.c_str());
    }
};

// The job's limit of tasks is watched from before anything runs in it: a
// command that raises it is ended (its user owns the file). A limit that
// cannot be watched is not set for nothing: the start fails.
std::expected<void, SpawnError> watch_limit(JobGroup& job, const fs::path& file, long limit, int group_kill_fd) {
    if (limit <= 0) return {};
    const int kill_fd = group_kill_fd < 0 ? -1 : ::fcntl(group_kill_fd, F_DUPFD_CLOEXEC, 3);
    if (group_kill_fd >= 0 && kill_fd < 0) return failed(Kind::job, errno);
    job.limit_watch = watch_task_limit(file, limit, kill_fd);
    if (job.limit_watch < 0) return failed(Kind::job, errno);
    return {};
}

// Stage 1: the job's group, with its own limit of tasks set before anything
// runs in it, and its kill file opened for the job's end.
std::expected<void, SpawnError> make_job_group(JobGroup& job, JobBoundedChild::Impl& impl) {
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
    job.group = group;
    const long limit = containment_status().job_tasks;
    const std::string tasks = std::to_string(limit);
    int error = 0;
    if (pids_v1_dir.empty() && limit > 0 && !write_file(group / "pids.max", tasks, &error))
        return failed(Kind::job, error);
    job.dir = util::Fd(::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (job.dir.get() < 0) return failed(Kind::job, errno);
    impl.group_kill_fd = raise_fd(::open((group / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    impl.group = group;
    if (pids_v1_dir.empty()) return watch_limit(job, group / "pids.max", limit, impl.group_kill_fd);
    const fs::path pids_group = pids_v1_dir / name;
    if (::mkdir(pids_group.c_str(), 0755) != 0) return failed(Kind::job, errno);
    job.pids_group = pids_group;
    if (!write_file(pids_group / "pids.max", tasks, &error)) return failed(Kind::job, error);
    job.pids_procs = util::Fd(raise_fd(::open((pids_group / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)));
    if (job.pids_procs.get() < 0) return failed(Kind::job, errno);
    impl.pids_group = pids_group;
    return watch_limit(job, pids_group / "pids.max", limit, impl.group_kill_fd);
}

// The child's standard streams, and the keeper's report and status pipes.
struct ChildPipes {
    Pipe in, out, err, report, status;
    util::Fd null_input;  // the child's standard input when it has no pipe
    int child_stdin() const { return in.read.get() >= 0 ? in.read.get() : null_input.get(); }
};

// Stage 2: the pipes.
std::expected<void, SpawnError> open_pipes(ChildPipes& pipes, bool pipe_stdin) {
    bool ok = pipes.out.open() && pipes.err.open() && pipes.report.open() && pipes.status.open();
    if (ok && pipe_stdin) ok = pipes.in.open();
    if (ok && !pipe_stdin) {
        pipes.null_input = util::Fd(raise_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        ok = pipes.null_input.get() >= 0;
    }
    if (!ok) return failed(Kind::start, errno);
    return {};
}

// Stage 3: what the child runs, in a memory file for the keeper to read.
std::expected<util::Fd, SpawnError> write_plan(const SpawnRequest& request) {
    keeper::Plan child;
    child.cwd = request.cwd;
    child.candidates = exec_candidates(request.program, request.env);
    child.argv.reserve(request.args.size() + 1);
    child.argv.push_back(request.program);
    for (const auto& a : request.args) child.argv.push_back(a);
    for (const auto& [name, value] : request.env) child.envp.push_back(name + "=" + value);
    util::Fd plan_file(raise_fd(::memfd_create("varn-job-plan", MFD_CLOEXEC)));
    if (plan_file.get() < 0) return failed(Kind::start, errno);
    if (const int err = util::write_all(plan_file.get(), keeper::encode_plan(child))) return failed(Kind::start, err);
    return plan_file;
}

// The program's and the keeper's ends of the control socket.
struct Control {
    util::Fd own;
    util::Fd keepers;
};

// Stage 4: the control socket.
std::expected<Control, SpawnError> open_control() {
    int control[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return failed(Kind::start, errno);
    Control ends{util::Fd(raise_fd(control[0])), util::Fd(raise_fd(control[1]))};
    if (ends.own.get() < 0 || ends.keepers.get() < 0) return failed(Kind::start, errno);
    return ends;
}

// Stage 5: everything the copy that becomes the keeper needs, built before
// the clone.
void prepare_keeper_start(KeeperStart& start, const JobGroup& job, const ChildPipes& pipes, const util::Fd& plan,
                          const Control& control, bool namespaced) {
    start.path = keeper_program().c_str();
    start.report_fd = pipes.report.write.get();
    start.program_fd = program_pidfd();
    start.namespaces = namespaced ? kJobNamespaces : 0;
    const int fds[] = {plan.get(), pipes.report.write.get(), control.keepers.get(), pipes.status.write.get(),
                       pipes.child_stdin(), pipes.out.write.get(), pipes.err.write.get(), job.dir.get(),
                       job.pids_procs.get(),
                       // A namespaced keeper learns of the program's end from
                       // its parent-death signal and holds nothing of it.
                       namespaced ? -1 : start.program_fd};
    static_assert(std::size(fds) == keeper::kArgCount - 1);
    start.arg_store.push_back(keeper::kProgramName);
    for (std::size_t i = 0; i < std::size(fds); ++i) {
        start.fds[i] = fds[i];
        start.arg_store.push_back(std::to_string(fds[i]));
    }
    for (auto& a : start.arg_store) start.argv.push_back(a.data());
    start.argv.push_back(nullptr);
}

// Stage 6: the keeper, known to the program's end from its clone on (the
// end either sees this job or has already refused it).
std::expected<pid_t, SpawnError> start_keeper(const KeeperStart& start, JobBoundedChild::Impl& impl,
                                              const Control& control, bool namespaced) {
    int error = 0;
    std::shared_lock lock(live_jobs().gate);
    if (live_jobs().ending) return failed(Kind::start, ECANCELED);
    const pid_t keeper = clone_keeper(start, &impl.pidfd, &error);
    if (keeper < 0) return failed(Kind::start, error);
    {
        std::lock_guard keepers_lock(live_jobs().keepers_mutex);
        live_jobs().keepers.insert(control.own.get());
    }
    std::lock_guard ids_lock(live_jobs().keeper_ids_mutex);
    live_jobs().keeper_ids.insert(keeper);
    if (namespaced) live_jobs().namespaced_keeper_ids.insert(keeper);
    return keeper;
}

// Stage 7: the keeper reports the child's id, or why it could not be made;
// the pipe closes at the child's successful execve, or an errno arrives when
// its program, or the keeper itself, could not be run.
std::optional<SpawnError> await_child(int report_fd, JobBoundedChild::Impl& impl) {
    std::optional<SpawnError> failure;
    bool child_started = false;
    while (true) {
        keeper::Report r{};
        ssize_t n;
        do {
            n = ::read(report_fd, &r, sizeof r);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof r)) {
            if (!child_started && !failure) failure = SpawnError{Kind::start, errno_text(ECHILD)};
            return failure;
        }
        if (r.kind == keeper::kReportStarted) {
            child_started = true;
            impl.pid = impl.namespaced ? outer_pid(impl.keeper, r.value) : r.value;
        } else if (r.kind == keeper::kReportKeeper) {
            failure = SpawnError{Kind::start, std::string(keeper::kProgramName) + ": " + errno_text(r.value)};
        } else if (r.kind == keeper::kReportClone) {
            // A clone into the group that the kernel refuses is the group's
            // fault; running out of processes or memory is the start's.
            const bool assign = !impl.group.empty() && r.value != EAGAIN && r.value != ENOMEM;
            failure = SpawnError{assign ? Kind::assign : Kind::start, errno_text(r.value)};
        } else {
            failure = SpawnError{Kind::start, errno_text(r.value)};
        }
    }
}

}  // namespace

std::expected<JobBoundedChild, SpawnError> spawn_job_bounded(const SpawnRequest& request) {
    const bool automatic = request.containment == Containment::automatic;
    const bool want_group = automatic && containment_status().cgroup;
    const bool want_namespace = automatic && containment_status().pid_namespace;
    {
        std::shared_lock lock(live_jobs().gate);
        if (live_jobs().ending) return failed(Kind::start, ECANCELED);
    }

    auto impl = std::make_unique<JobBoundedChild::Impl>();
    JobGroup job;
    if (want_group) {
        if (auto made = make_job_group(job, *impl); !made) return std::unexpected(made.error());
    }
    ChildPipes pipes;
    if (auto opened = open_pipes(pipes, request.pipe_stdin); !opened) return std::unexpected(opened.error());
    auto plan = write_plan(request);
    if (!plan) return std::unexpected(plan.error());
    auto control = open_control();
    if (!control) return std::unexpected(control.error());
    KeeperStart start;
    prepare_keeper_start(start, job, pipes, *plan, *control, want_namespace);
    const auto keeper = start_keeper(start, *impl, *control, want_namespace);
    if (!keeper) return std::unexpected(keeper.error());

    job.kept = true;
    impl->limit_watch = job.limit_watch;
    impl->keeper = *keeper;
    impl->namespaced = want_namespace;
    impl->control_fd = control->own.release();
    impl->status_fd = pipes.status.read.release();
    // The keeper has its own copies of these; the report pipe must lose its
    // last writer here for its end to be seen.
    for (util::Fd* given : {&control->keepers, &pipes.status.write, &pipes.in.read, &pipes.out.write, &pipes.err.write,
                            &pipes.report.write, &pipes.null_input, &job.dir, &job.pids_procs})
        given->reset();

    if (const auto failure = await_child(pipes.report.read.get(), *impl)) {
        JobBoundedChild failed_child(std::move(impl));  // released here: reaped, group removed
        return std::unexpected(*failure);
    }
    impl->stdin_fd = pipes.in.write.release();
    impl->stdout_fd = pipes.out.read.release();
    impl->stderr_fd = pipes.err.read.release();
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
        for (pid_t keeper : live.keeper_ids) {
            thaw_keeper(keeper);
            ::kill(keeper, SIGCONT);
        }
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
    kill_group(jobs, jobs_kill_fd);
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
