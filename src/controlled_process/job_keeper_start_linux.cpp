// Starting a job's keeper (keeper.hpp): each job's processes descend from a
// keeper of its own, the program varn-job-keeper; the copy of this process
// that becomes it execs it at once, so that no keeper holds a copy of the
// desktop's memory. See job.hpp for the model.
//
// The copy that becomes a job's keeper runs between clone3 and execve in a
// copy of a multi-threaded process, so it may only make async-signal-safe
// calls: every string, array and path it needs is prepared before the clone.
#include "controlled_process/job_internal_linux.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace varn::controlled_process::jobs_impl {

namespace {

using keeper::clone_process;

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

}  // namespace

// A pidfd of this process, for every keeper: it turns readable once the
// program has ended, however it ended. Never closed.
int program_pidfd() {
    static const int fd = raise_fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    return fd;
}

const std::string& keeper_program() {
    static const std::string path = find_keeper_program();
    return path;
}

// The probe's child: exits at once inside the group or namespaces.
pid_t clone_probe(int cgroup_fd, int* pidfd_out, int* error, unsigned long long namespaces) {
    const long pid = clone_process(cgroup_fd, 0, pidfd_out, namespaces);
    if (pid < 0) {
        *error = errno;
        return -1;
    }
    if (pid == 0) ::_exit(0);
    return static_cast<pid_t>(pid);
}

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

}  // namespace varn::controlled_process::jobs_impl
