// Command processes against plain process calls, measured in the same run.
//
//  1. A trivial program (`true`): the runner (job group created, child
//     started inside it, waited for, group removed) against posix_spawn and
//     waitpid. Goal: overhead at most one poll period plus 5 ms.
//  2. 100 MiB of output: drained by the runner against `cat > /dev/null`
//     reading the same producer. Goal: at least half as fast.
//  3. A job's keeper while the program writes 100 MiB of its heap: the
//     keeper's private memory (Private_Dirty) against what was written.
//     Goal: at most 4 % (the keeper holds no copy of the program's pages).
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "controlled_process/texts.hpp"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

// The private memory (Private_Dirty) of a process, in KiB.
long private_dirty_kib(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Private_Dirty:", 0) == 0) return std::stol(line.substr(14));
    return -1;
}

long parent_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto paren = stat.rfind(')');
    return paren == std::string::npos ? -1 : std::atol(stat.c_str() + paren + 4);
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

    constexpr std::size_t kHeap = std::size_t{100} << 20;
    std::vector<char> heap(kHeap, 1);
    auto job = cp::spawn_job_bounded(cp::SpawnRequest{"/bin/sleep", {"60"}, "/tmp"});
    if (!job) {
        std::fprintf(stderr, "job failed: %s\n", job.error().text.c_str());
        return 1;
    }
    for (std::size_t i = 0; i < kHeap; i += 4096) heap[i] = 2;
    const long keeper_kib = private_dirty_kib(parent_of(job->pid()));
    const double share = static_cast<double>(keeper_kib) / static_cast<double>(kHeap >> 10);
    std::printf("keeper while 100 MiB of heap is written: Private_Dirty %ld KiB, program %ld KiB (heap byte %d)\n",
                keeper_kib, private_dirty_kib(::getpid()), heap[kHeap / 2]);
    std::printf("keeper private memory ratio against the written heap: %.3f (goal <= 0.04)  %s\n", share,
                keeper_kib >= 0 && share <= 0.04 ? "OK" : "MISSED");
    return 0;
}
