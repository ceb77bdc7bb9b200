// A program that runs commands the way the desktop does, and ends the way
// it ends, for the exit tests: `exit_probe MODE DIR N` prepares the
// containment as start-up does, then runs N commands at once, each on a
// worker thread of its own (MODE "cgroup": in job groups; "group": in the
// process-group fallback). Each command leaves a grandchild in the
// background, one in a session of its own, one detached (in a session of
// its own, its parent gone) and one moved into the cgroup hierarchy's root,
// and writes their ids into DIR. The probe prints
// "jobs DIR" and "cgroup 0|1", then waits for a line on standard input:
//   "end":  ends every job and leaves with _exit, as main() does; it first
//           prints what ended ("ended GROUPS PROCESSES") and what a later
//           start answers ("refused TEXT");
//   "exit": leaves through exit(), as a library that gives up does.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace cp = varn::controlled_process;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    const int count = std::atoi(argv[3]);
    cp::ContainmentSetup setup;
    setup.allow_move_self = true;
    const auto status = cp::prepare_process_containment(setup);
    std::printf("jobs %s\ncgroup %d\n", status.jobs_dir.c_str(), status.cgroup ? 1 : 0);
    std::fflush(stdout);

    cp::RunOptions options;
    options.containment = mode == "cgroup" ? cp::Containment::automatic : cp::Containment::process_group;
    options.time_limit = std::chrono::seconds(120);
    for (int i = 0; i < count; ++i) {
        const std::string at = dir + "/" + std::to_string(i) + "-";
        const std::string script = "sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\"; echo $$ > " +
                                   at +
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
                                   at + "shell; wait";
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
