#pragma once
// The keeper of a Linux job (see job.hpp): the program varn-job-keeper, and
// what the program and it share.
//
// The program forks and, in the copy, at once execs the keeper: a copy of
// the desktop (its heaps, GTK's and WebKit's UI process's memory) kept
// alive for the whole job would take a private copy of every page the
// desktop writes meanwhile. The keeper is given its descriptors by number on
// its command line (`Arg`), and what the job's child runs (its program, its
// arguments, its environment and folder) in the plan, a memory file that it
// reads once.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace varn::controlled_process::keeper {

inline constexpr const char* kProgramName = "varn-job-keeper";

// The keeper's command line: its name, then these descriptors in order
// (-1 for none).
enum Arg : int {
    kArgPlan = 1,  // the plan (read-only memory file), closed once read
    kArgReport,    // write end of the report pipe
    kArgControl,   // the keeper's end of the control socket
    kArgStatus,    // write end of the status pipe
    kArgStdin,     // the child's standard input, output and error
    kArgStdout,
    kArgStderr,
    kArgCgroup,     // the job group, or -1 in the fallback
    kArgPidsGroup,  // cgroup.procs of the job's group in a v1 pids hierarchy, or -1
    kArgProgram,    // a pidfd of the program (readable once it has ended), or -1 in a namespace
    kArgCount,
};

// What the keeper (or the copy that would have become it) tells the program
// through the report pipe: the child's id once started, or why it could not
// start. The pipe closes at the child's successful execve.
enum ReportKind : int {
    kReportStarted = 0,
    kReportClone = 1,   // the child could not be made (errno)
    kReportExec = 2,    // the child's program could not be run (errno)
    kReportKeeper = 3,  // the keeper could not be run or read its plan (errno)
};
struct Report {
    int kind;
    int value;
};

// What the job's child runs; written by the program, read by the keeper.
struct Plan {
    std::string cwd;                      // empty: the keeper's own
    std::vector<std::string> candidates;  // paths to try with execve, in order
    std::vector<std::string> argv;
    std::vector<std::string> envp;  // NAME=value
};
std::string encode_plan(const Plan& plan);
// False when the bytes are not a whole plan.
bool decode_plan(const std::string& bytes, Plan& plan);

// Async-signal-safe helpers, for the copy between fork and exec.

// clone3 as fork: the new process's id in the parent, 0 in the child.
// `namespaces` are further CLONE_NEW* flags.
long clone_process(int cgroup_fd, int exit_signal, int* pidfd_out, unsigned long long namespaces = 0);
// Every signal to its default action, and an empty signal mask.
void default_signals();
// Closes every descriptor but those in `keep` (at most 10; -1 is skipped).
void close_all_but(const int* keep, int count);
void write_report(int fd, ReportKind kind, int value);

// Kills the trees of `roots`: every process in a root's process group or
// session, and every descendant of one of them; the roots themselves are
// spared. The program sweeps so for the keepers of fallback jobs that have
// not been reaped (a keeper that was killed included), and a keeper for its
// own job. Each member is stopped as it is found: a stopped process neither
// forks nor ends, so a descendant that left the session is still found
// through its parent. Then all are killed. Gives how many were killed, or -1
// when the process table could not be read (no descriptor or memory left):
// then nothing was swept.
int end_process_trees(const std::set<pid_t>& roots);

// The keeper program's main.
int keeper_main(int argc, char** argv);

}  // namespace varn::controlled_process::keeper
