#pragma once
// What the three parts of the Linux jobs share (job.hpp has the model):
// job_groups_linux.cpp finds where job groups live, limits them (and watches
// the limits), thaws what a command froze and removes what an ended program
// left; job_keeper_start_linux.cpp starts a job's
// keeper; job_linux.cpp is the job itself, from its start to its release,
// and the program's end.
#include "controlled_process/job.hpp"
#include "controlled_process/keeper.hpp"

#include "util/text.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>

// waitid on a pidfd; older C libraries do not name it (newer ones name it
// in an enum, after <sys/wait.h>).
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace varn::controlled_process::jobs_impl {

inline std::string errno_text(int e) { return util::os_error_text(e); }

// Closes fd when open and marks it closed.
void close_fd(int& fd);
// Gives fd a number of at least 3, so that dup2 onto 0..2 in the child never
// meets a descriptor that is its own target.
int raise_fd(int fd);

// Writes the whole of `text` to a (cgroup) file at once; the errno of a
// failure into `error`, when given.
bool write_file(const std::filesystem::path& path, std::string_view text, int* error = nullptr);
std::string read_small_file(const std::filesystem::path& path);

// ---- Job groups (job_groups_linux.cpp) ----

struct ContainmentState {
    std::mutex mutex;
    ContainmentStatus status;
    bool prepared = false;
    unsigned long long next_job = 0;
    // Where the jobs' tasks are counted when the cgroup v2 hierarchy has no
    // pids controller and a v1 one does (each job's keeper joins a group of
    // its own here); empty otherwise.
    std::filesystem::path pids_v1_dir;
    // The jobs folder's cgroup.kill, opened once: the program's end needs no
    // new descriptor to end every job group.
    int jobs_kill_fd = -1;
    // Where the v2 hierarchy and a v1 freezer are mounted (empty where
    // not), for thawing what a command froze.
    std::filesystem::path v2_mount;
    std::filesystem::path freezer_v1_mount;
};
ContainmentState& containment();

// Waits, up to a bound, until the group holds no process.
bool wait_group_empty(const std::filesystem::path& group, std::chrono::milliseconds bound);
// Ends every process of the group and of the groups below it: a write to
// its cgroup.kill (through `kill_fd`, opened at the start, when given), or,
// on kernels before 5.14, which have none, a kill of every member.
bool kill_group(const std::filesystem::path& group, int kill_fd = -1, int* error = nullptr);
// Thaws what holds a process frozen: its v2 group and the groups above it,
// and its group in a v1 freezer. A frozen process does not act on a signal
// (a v1 freezer holds even SIGKILL until it thaws), and a command can
// freeze a group of its user's that it moved its keeper into.
// `v2_mount` and `freezer_mount` are where those hierarchies are (empty
// where not).
void thaw_process(pid_t pid, const std::filesystem::path& v2_mount, const std::filesystem::path& freezer_mount);

// The task limits the program set live in groups its user owns, so a
// command can write them. Each is watched from when it is set: one found
// changed is set back at once, and the job whose own limit it is is ended
// through `kill_fd` (a descriptor the watch takes over; -1 for the jobs
// folder's, which is only set back). Gives the watch's number, or -1.
int watch_task_limit(const std::filesystem::path& file, long limit, int kill_fd);
void unwatch_task_limit(int watch);
// Removes the empty groups below `group` and then `group` itself, without
// waiting: a group that still holds a process stays. Gives how many went.
int remove_empty_groups(const std::filesystem::path& group);

// ---- Starting a keeper (job_keeper_start_linux.cpp) ----

// The namespaces a job's keeper is cloned into where the system allows: a
// PID namespace, and a mount namespace so that it can mount a /proc of its
// own there.
inline constexpr unsigned long long kJobNamespaces = CLONE_NEWPID | CLONE_NEWNS;

// A pidfd of this process, for every keeper without a namespace: it turns
// readable once the program has ended, however it ended. Never closed.
int program_pidfd();

// Where the keeper program is.
const std::string& keeper_program();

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

// A child that exits at once inside the group (cgroup_fd) or namespaces:
// whether the system lets the program make jobs so. Its id, or -1 with the
// errno in `error`.
pid_t clone_probe(int cgroup_fd, int* pidfd_out, int* error, unsigned long long namespaces = 0);

// Clones the keeper and runs it; its id, or -1 with the errno in `error`.
pid_t clone_keeper(const KeeperStart& start, int* pidfd_out, int* error);

}  // namespace varn::controlled_process::jobs_impl
