#pragma once
// Starting and ending the programs a benchmark measures (the client, the fake
// service, a bare web view, xdotool).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varn::bench {

// Starts argv[0] (a path) with this process's environment plus `extra_env`
// ("NAME=value"), standard input and output on /dev/null and standard error
// into `err_path`, where the benchmarks read the child's progress lines.
// Answers -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   const std::string& err_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = argv;
    std::vector<char*> envp, argp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Ends a child and reaps it: SIGTERM and up to `grace` for its exit steps,
// then SIGKILL. A zero grace kills at once (a measured program whose exit
// steps do not matter).
inline void stop(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    if (grace.count() > 0) {
        kill(pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace varn::bench
