// Command processes against plain process calls, measured in the same run.
//
//  1. A trivial program (`true`): the runner (job group created, child
//     started inside it, waited for, group removed) against posix_spawn and
//     waitpid. Goal: overhead at most one poll period plus 5 ms.
//  2. 100 MiB of output: drained by the runner against `cat > /dev/null`
//     reading the same producer. Goal: at least half as fast.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "controlled_process/texts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace cp = varn::controlled_process;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double plain_spawn_ms(const char* program, std::vector<const char*> argv) {
    argv.insert(argv.begin(), program);
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return -1;
    int status;
    waitpid(pid, &status, 0);
    return ms_since(t0);
}

double runner_ms(const std::string& program, const std::vector<std::string>& args, cp::Containment containment) {
    cp::RunOptions options;
    options.containment = containment;
    const auto t0 = Clock::now();
    auto r = cp::run_controlled_process(
        program, args, "/tmp", [] { return false; }, options);
    const double ms = ms_since(t0);
    if (!r || r->exit_code != 0) {
        std::fprintf(stderr, "run failed: %s\n", r ? r->stderr_text.c_str() : r.error().c_str());
        return -1;
    }
    return ms;
}

}  // namespace

int main() {
    cp::ContainmentSetup setup;
    setup.allow_move_self = true;
    const auto status = cp::prepare_process_containment(setup);
    std::printf("containment: %s\n",
                status.cgroup ? "cgroup v2" : ("process group: " + status.fallback_reason).c_str());

    constexpr int kRounds = 40;
    std::vector<double> plain, runner, fallback;
    for (int i = 0; i < kRounds; ++i) {
        plain.push_back(plain_spawn_ms("/bin/true", {}));
        runner.push_back(runner_ms("/bin/true", {}, cp::Containment::automatic));
        fallback.push_back(runner_ms("/bin/true", {}, cp::Containment::process_group));
    }
    const double goal = static_cast<double>(cp::kPollInterval.count()) + 5.0;
    const double overhead = median(runner) - median(plain);
    std::printf("trivial run, median of %d: posix_spawn+wait %.2f ms, runner %.2f ms (process group %.2f ms)\n",
                kRounds, median(plain), median(runner), median(fallback));
    std::printf("trivial run overhead: %.2f ms (goal <= %.0f ms) ratio %.2f  %s\n", overhead, goal,
                median(runner) / median(plain), overhead <= goal ? "OK" : "MISSED");

    const std::string producer = "head -c 104857600 /dev/zero";
    std::vector<double> cat_ms, drain_ms;
    for (int i = 0; i < 3; ++i) {
        cat_ms.push_back(plain_spawn_ms("/bin/sh", {"-c", (producer + " | cat > /dev/null").c_str()}));
        drain_ms.push_back(runner_ms("/bin/sh", {"-c", producer}, cp::Containment::automatic));
    }
    const double speed = median(cat_ms) / median(drain_ms);
    std::printf("100 MiB output, median of 3: cat > /dev/null %.1f ms, runner %.1f ms\n", median(cat_ms),
                median(drain_ms));
    std::printf("drain speed ratio against cat: %.2f (goal >= 0.50)  %s\n", speed, speed >= 0.5 ? "OK" : "MISSED");
    return 0;
}
