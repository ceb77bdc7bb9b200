// A program that runs commands the way the desktop does, and ends the way
// it ends, for the exit tests: `exit_probe MODE DIR N [AGAINST]` prepares
// the containment as start-up does, then runs N commands at once, each on a
// worker thread of its own (MODE "namespace": in a PID namespace and a job
// group each, as the desktop asks; "cgroup": in job groups; "group": in the
// process-group fallback). Each command leaves a grandchild in the
// background, one in a session of its own, one detached (in a session of
// its own, its parent gone) and one moved into the cgroup hierarchy's root,
// and writes their ids into DIR. With AGAINST, each command also works
// against its keeper: "stop" stops it first (kill -STOP $PPID); "steal"
// ends as a python3 that copies every socket of the program (the keeper's
// parent) with pidfd_getfd, writes how many into DIR/N-stolen and sleeps.
// The probe prints "jobs DIR", "cgroup 0|1" and "namespace 0|1", then waits
// for a line on standard input:
//   "end":  ends every job and leaves with _exit, as main() does; it first
//           prints what ended ("ended GROUPS PROCESSES") and what a later
//           start answers ("refused TEXT");
//   "exit": leaves through exit(), as a library that gives up does.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "support/job_pids.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace cp = varn::controlled_process;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    const int count = std::atoi(argv[3]);
    const std::string against = argc == 5 ? argv[4] : "";
    cp::ContainmentSetup setup;
    setup.allow_move_self = true;
    setup.pid_namespace = mode == "namespace";
    const auto status = cp::prepare_process_containment(setup);
    std::printf("jobs %s\ncgroup %d\nnamespace %d\n", status.jobs_dir.c_str(), status.cgroup ? 1 : 0,
                status.pid_namespace ? 1 : 0);
    std::fflush(stdout);

    if (against == "steal") {
        // Copies every socket of the keeper's parent, the program (which a
        // command in a namespace of its own cannot even name).
        std::ofstream(dir + "/steal.py") << varn::test::kCopyTheProgramsSockets
                                         << R"(open(sys.argv[1], 'w').write(str(stolen))
time.sleep(300)
)";
    }
    cp::RunOptions options;
    options.containment = mode == "group" ? cp::Containment::process_group : cp::Containment::automatic;
    options.time_limit = std::chrono::seconds(120);
    for (int i = 0; i < count; ++i) {
        const std::string at = dir + "/" + std::to_string(i) + "-";
        // The job's PID namespace, so that the test tells its processes
        // from those of the other jobs, which have the same ids in theirs.
        std::string script = "readlink /proc/self/ns/pid > " + at +
                             "ns; sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\"; echo $$ > " + at +
                             "moved; exec sleep 300' "
                             "\"$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)\" & "
                             "sleep 300 & echo $! > " +
                             at +
                             "bg; "
                             "setsid sleep 300 & echo $! > " +
                             at +
                             "setsid; "
                             "setsid sh -c 'sleep 300 & echo $! > " +
                             at +
                             "detached'; "
                             "echo $$ > " +
                             at + "shell; " +
                             (against == "steal" ? "exec python3 " + dir + "/steal.py " + at + "stolen" : "wait");
        if (against == "stop") script = "kill -STOP $PPID; " + script;
        // Like the desktop's workers: never joined.
        std::thread([script, dir, options] {
            (void)cp::run_controlled_process(
                "/bin/sh", {"-c", script}, dir, [] { return false; }, options);
        }).detach();
    }

    std::string line;
    if (!std::getline(std::cin, line)) return 3;
    if (line == "exit") std::exit(0);
    const auto ended = cp::end_all_jobs();
    std::printf("ended %d %d\n", ended.groups_removed, ended.fallback_processes);
    cp::SpawnRequest later{"/bin/true", {}, dir};
    later.containment = options.containment;
    auto refused = cp::spawn_job_bounded(later);
    std::printf("refused %s\n", refused ? "(started)" : refused.error().text.c_str());
    std::fflush(stdout);
    _exit(0);
}
