#pragma once
// A child process bound to a "job": every process it starts belongs to the
// same job, and ending the job ends them all.
//
// Every job has a keeper, a small program of our own (varn-job-keeper,
// keeper.hpp, which holds nothing of the desktop's memory) that starts the
// child and is the child subreaper of the whole tree: a process of the
// job whose parent ends comes back to the keeper, whatever cgroup, session
// or process group it moved to, so the keeper finds every one by parent
// links, stops each as it is found and kills them all when the job ends,
// when the program asks or when the program is gone (a pidfd of the program
// tells it, however the program ends; in a namespace, see below, the
// parent-death signal ends it instead and it holds nothing of the program).
// It fails closed: one that can no longer watch ends its job at once, with
// what it opened at its start.
//
// On Linux the job is, where the system allows it (root, as the program
// asks in `ContainmentSetup`), a PID namespace of its own with the keeper as
// its init and a parent-death SIGKILL: the kernel ends every process of the
// job when the keeper ends, and the keeper when the program ends, stopped
// or moved or not. The job is also a cgroup v2 group of its own. The child
// is created directly inside it (clone3 with CLONE_INTO_CGROUP), so its
// first instruction already runs in the group, and the group is ended with
// cgroup.kill. Where no group can be written, the keeper leads a new session
// and the child a process group of its own; the program also ends what is
// tied to the keeper's session, in case the keeper was killed. The outcome
// reports whether the tree sat in a group (`tree_bounded`).
//
// Where the job has a group and the system counts tasks there, the group
// also has a limit of tasks of its own (ContainmentStatus::job_tasks), so
// that a fork tree of the job cannot starve the program.
//
// Without a namespace, what escapes is what another service starts at a
// command's request (a systemd service, a D-Bus activated program), and a
// tree whose keeper the command kills before the program is killed outright
// (at a normal end the program sweeps each job itself, or, when it cannot,
// leaves it to its keeper). With one, only what another service starts
// escapes, unless the command, running as root, undoes its bounds on purpose.
#include "controlled_process/child_io.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varn::controlled_process {

enum class Containment {
    automatic,      // a cgroup when one can be written, else a process group
    process_group,  // always the process-group fallback
};

struct SpawnRequest {
    std::string program;  // a path, or a name looked up in the child's PATH
    std::vector<std::string> args;
    std::string cwd;
    bool pipe_stdin = false;  // else standard input is /dev/null
    Environment env;
    Containment containment = Containment::automatic;
};

struct SpawnError {
    enum class Kind {
        job,     // the group could not be created
        start,   // the process could not be created or its program not run
        assign,  // the process could not be put into the group
    };
    Kind kind;
    std::string text;  // the system error's display text
};

class JobBoundedChild {
public:
    JobBoundedChild(JobBoundedChild&&) noexcept;
    JobBoundedChild& operator=(JobBoundedChild&&) noexcept;
    JobBoundedChild(const JobBoundedChild&) = delete;
    JobBoundedChild& operator=(const JobBoundedChild&) = delete;
    // Releases the child: ends the job, kills and reaps the child, removes
    // the group and closes every descriptor still held.
    ~JobBoundedChild();

    // The child's process id, as this process sees it.
    int pid() const;
    // True when the job has a PID namespace of its own.
    bool namespaced() const;
    // True when the whole tree sits in a cgroup of its own.
    bool tree_bounded() const;
    // The cgroup directory of the job; empty in the fallback.
    std::filesystem::path group_path() const;

    int stdout_fd() const;
    int stderr_fd() const;
    // Hands the write end of the child's standard input to the caller
    // (-1 when there is none or it was taken already).
    int take_stdin();
    void close_output_pipes();

    // The pause between two passes of a run: up to one poll interval, cut
    // short by news (output, a pipe's writers all gone, the child's exit).
    // A pipe whose writers have all gone is marked closed once drained.
    void wait_for_news(bool& out_open, bool& err_open) const;

    // Ends every process of the job (the child included).
    std::expected<void, std::string> terminate();
    // The child's exit status when it has exited, else nothing; never waits.
    // A child ended by signal N reports 128+N.
    std::expected<std::optional<int>, std::string> try_wait();
    // Waits for the child's exit status.
    std::expected<int, std::string> wait();

    struct Impl;

private:
    friend std::expected<JobBoundedChild, SpawnError> spawn_job_bounded(const SpawnRequest&);
    explicit JobBoundedChild(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

std::expected<JobBoundedChild, SpawnError> spawn_job_bounded(const SpawnRequest& request);

struct ContainmentSetup {
    // Lets the program move itself into a leaf group of its own when its
    // cgroup cannot take job groups beside its processes. Only the real
    // program and the tests ask for this.
    bool allow_move_self = false;
    // Lets each job run in a PID namespace (and a mount namespace, for its
    // /proc) of its own where the system allows it. The program asks for
    // this; tests ask for it where they mean it, as a job's processes then
    // have ids of the namespace's own.
    bool pid_namespace = false;
};

struct ContainmentStatus {
    bool cgroup = false;             // job groups can be created
    std::filesystem::path home;      // the cgroup this process was found in
    std::filesystem::path jobs_dir;  // where this process's job groups live
    std::string fallback_reason;     // why not, when cgroup is false
    int stale_groups_removed = 0;    // left by an earlier process that ended
    bool pid_namespace = false;      // each job runs in a PID namespace of its own
    std::string namespace_reason;    // why not, when asked for and pid_namespace is false
    // The most tasks (processes and threads) each job, and all jobs
    // together, may hold; 0 when no limit could be set.
    long job_tasks = 0;
    std::string job_tasks_reason;  // why not, when cgroup is true and job_tasks is 0
};

// Finds where job groups can live and removes the groups that a desktop
// process which has since ended left behind. Start-up calls it once; the
// first spawn calls it with the default setup when start-up did not.
ContainmentStatus prepare_process_containment(const ContainmentSetup& setup = {});

// Ends and removes the job groups of desktop processes that have ended
// (found beside this process's own); gives how many it removed.
int remove_stale_job_groups();

// The result of the (possibly implicit) preparation.
const ContainmentStatus& containment_status();

struct JobsEnded {
    int groups_removed = 0;      // emptied job groups removed (the cgroup mode)
    int fallback_processes = 0;  // processes swept by their keepers' ids
};

// The end of the program: ends the whole tree of every job still running,
// at once, without waiting for the threads that run them, and refuses every
// later spawn (as a failed start with ECANCELED's text). It does not count
// on the keepers, which a command may have stopped: every job's tree is
// swept by its keeper's id (its group, session and descendants, what left
// the job's cgroup included), then every keeper is killed, which ends a
// namespaced job whole. In the cgroup mode one write ends every job group;
// the groups are removed once the kernel has emptied them (a group still
// busy after a short bound is left to the next start, which removes it).
// Also runs at exit() (registered by the preparation); safe to call more
// than once. A program killed outright ends nothing itself: each keeper
// learns of it from the kernel and ends its tree (a namespaced job's keeper
// is killed with the program). On Windows there is nothing to do: each
// job's kill-on-close limit ends its tree when the process's handles close,
// however it ends.
JobsEnded end_all_jobs();

}  // namespace varn::controlled_process
