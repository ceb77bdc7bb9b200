// A program that runs one command in a job as the desktop does, for the
// same-user tests, which start it as a second account:
// `job_same_user_probe DIR SCRIPT [process-group]` prepares containment as
// the program's start-up does, runs `sh -c SCRIPT` in DIR and prints
// "ready CGROUP JOB_TASKS" and then "started PID" (or "failed TEXT").
// Each line on its standard input is a question it answers as a program that
// still has room would: "ping" starts a thread and a process and answers
// "pong" or "pong-failed ERRNO"; "status" answers "exited CODE" once the
// command has ended, else "running". At the end of its input it leaves
// through exit(), as the desktop does at its end.
#include "controlled_process/job.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cp = varn::controlled_process;

namespace {

// Whether the program could still start a thread and a process.
int room_error() {
    try {
        std::thread([] {}).join();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    cp::ContainmentSetup setup;
    setup.allow_move_self = true;
    const auto status = cp::prepare_process_containment(setup);
    std::printf("ready %d %ld\n", status.cgroup ? 1 : 0, status.job_tasks);
    std::fflush(stdout);
    cp::SpawnRequest request{"/bin/sh", {"-c", argv[2]}, argv[1]};
    if (argc == 4 && std::string(argv[3]) == "process-group") request.containment = cp::Containment::process_group;
    auto child = cp::spawn_job_bounded(request);
    if (!child) {
        std::printf("failed %s\n", child.error().text.c_str());
        std::fflush(stdout);
        return 0;
    }
    std::printf("started %d\n", child->pid());
    std::fflush(stdout);
    std::optional<int> exited;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "ping") {
            const int error = room_error();
            std::printf(error == 0 ? "pong\n" : "pong-failed %d\n", error);
        } else if (line == "status") {
            if (!exited) {
                if (const auto got = child->try_wait(); got && *got) exited = **got;
            }
            if (exited)
                std::printf("exited %d\n", *exited);
            else
                std::printf("running\n");
        }
        std::fflush(stdout);
    }
    std::exit(0);
}
