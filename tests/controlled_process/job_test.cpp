// Jobs themselves: containment under load, and the clean-up of groups left
// by a desktop that ended.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "process_test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace cp = varn::controlled_process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::test::TempDir;

namespace {
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new varn::test::ContainmentEnvironment);
}

TEST(Jobs, ChildStartsInsideItsGroup) {
    if (!varn::test::cgroup_available()) GTEST_SKIP() << "no cgroup: " << cp::containment_status().fallback_reason;
    TempDir dir;
    cp::SpawnRequest request;
    request.program = "/bin/sh";
    // The child reports its own group from its first shell line.
    request.args = {"-c", "cat /proc/self/cgroup; exec sleep 60"};
    request.cwd = dir.str();
    auto child = cp::spawn_job_bounded(request);
    ASSERT_TRUE(child) << child->pid();
    const fs::path group = child->group_path();
    ASSERT_FALSE(group.empty());
    EXPECT_TRUE(fs::exists(group / "cgroup.kill"));
    cp::OutputCapture out;
    std::expected<void, std::string> drained;
    varn::test::wait_for(
        [&] {
            drained = cp::drain_pipe(out, child->stdout_fd());
            return !drained || out.kept.find('\n') != std::string::npos;
        },
        5s);
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_NE(out.kept.find(group.filename().string()), std::string::npos) << out.kept;
    const int pid = child->pid();
    *child = std::move(*cp::spawn_job_bounded(cp::SpawnRequest{"/bin/true", {}, dir.str()}));  // releases the first
    EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    EXPECT_FALSE(fs::exists(group));
}

// Fifty runs at once, each leaving children that ignore SIGTERM: afterwards
// not one of their processes and not one job group is left.
TEST(Jobs, ParallelRunsLeaveNothingBehind) {
    TempDir dir;
    constexpr int kRuns = 50;
    // A run that ends by time-out must have started its three children
    // first, or it shows nothing about them; on a machine slow enough (fifty
    // shells at once under the sanitizers) the first limit comes before
    // that, and the run is made again with twice the time.
    constexpr int kTimeOutTries = 5;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kRuns);
    std::vector<std::optional<cp::StopReason>> reasons(kRuns);
    std::vector<int> tries(kRuns, 0);
    auto pids_file = [&dir](int run, int attempt) {
        return dir.path() / ("pids-" + std::to_string(run) + "-" + std::to_string(attempt));
    };
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            // Half of the runs end by time-out, half by their own exit with
            // children left behind (with a limit they never reach, however
            // loaded the machine).
            const bool times_out = i % 2 == 1;
            const std::string tail = times_out ? "sleep 60" : "sleep 0.5; exit 0";
            cp::RunOptions options;
            options.time_limit = times_out ? 1500ms : 60000ms;
            for (int attempt = 0; attempt < (times_out ? kTimeOutTries : 1); ++attempt) {
                tries[i] = attempt + 1;
                const std::string pids = pids_file(i, attempt).string();
                auto r = cp::run_controlled_process(
                    "/bin/sh",
                    {"-c", "trap '' TERM; for n in 1 2 3; do (trap '' TERM; exec sleep 60) & echo $! >> " + pids +
                               "; done; " + tail},
                    dir.str(), [] { return false; }, options);
                if (!r) {
                    errors[i] = r.error();
                    return;
                }
                reasons[i] = r->stop_reason;
                if (varn::test::read_pids(pids).size() == 3) return;
                options.time_limit *= 2;
            }
        });
    }
    for (auto& t : threads) t.join();
    int full_runs = 0;
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(reasons[i].has_value(), i % 2 == 1) << i;
        for (int attempt = 0; attempt < tries[i]; ++attempt) {
            const auto pids = varn::test::read_pids(pids_file(i, attempt));
            if (attempt == tries[i] - 1) full_runs += pids.size() == 3;
            for (long pid : pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
        }
    }
    EXPECT_EQ(full_runs, kRuns) << "runs that started their three children before they ended";
    EXPECT_TRUE(varn::test::remaining_job_groups().empty());
}

TEST(Jobs, StaleGroupsOfAnEndedDesktopAreRemoved) {
    if (!varn::test::cgroup_available()) GTEST_SKIP() << "no cgroup: " << cp::containment_status().fallback_reason;
    const fs::path home = cp::containment_status().home;
    // A process id that cannot be alive (above pid_max) names the dead desktop.
    const fs::path stale = home / ("varn-jobs-99999999-" + std::to_string(::getpid()));
    const fs::path job = stale / "job-1";
    // Every program of ours that starts beside this test (other tests, other
    // runs on the machine) clears stale groups too, and may take this one
    // first: such a round proves nothing about our call, so it is tried again.
    for (int round = 1;; ++round) {
        ASSERT_LE(round, 5) << "other programs cleared the planted stale group first, five times";
        // A left-over process inside the stale job.
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            ::execl("/bin/sleep", "sleep", "60", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(orphan, 0);
        struct Reap {
            pid_t pid;
            bool done = false;
            ~Reap() {
                if (done) return;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap{orphan};
        bool planted = ::mkdir(stale.c_str(), 0755) == 0 && ::mkdir(job.c_str(), 0755) == 0;
        if (planted) {
            const int fd = ::open((job / "cgroup.procs").c_str(), O_WRONLY);
            const std::string pid = std::to_string(orphan);
            planted = fd >= 0 && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            if (fd >= 0) ::close(fd);
        }
        if (!planted) {
            ASSERT_TRUE(errno == ENOENT || errno == ENODEV) << "planting the stale group: " << std::strerror(errno);
            continue;  // removed under our hands
        }
        const int removed = cp::remove_stale_job_groups();
        int status = 0;
        ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
        reap.done = true;
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(fs::exists(stale));
        if (removed == 0) continue;  // another program removed it (and ended the orphan) first
        EXPECT_GE(removed, 1);
        break;
    }
    // Our own live group is left alone.
    EXPECT_TRUE(fs::exists(cp::containment_status().jobs_dir));
}

// The ways a command's processes leave their job: into a cgroup made beside
// the job's own group, into the hierarchy's root, or out of the session
// with their parent gone (a daemon's double fork). Whatever way, they end
// with the job, however the job ends, in both containment modes.
TEST(Jobs, ProcessesThatLeaveTheJobEndWithIt) {
    enum class End { timeout, stop, exit };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"time-out", End::timeout}, {"stop", End::stop}, {"own exit", End::exit}};
    const char* const kKinds[] = {"beside", "root", "detached"};
    for (auto containment : {cp::Containment::automatic, cp::Containment::process_group}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (containment == cp::Containment::automatic ? ", automatic" : ", process group"));
            TempDir dir;
            // Whatever happens, nothing of the case outlives it.
            struct Leftovers {
                fs::path dir;
                ~Leftovers() {
                    for (const char* kind : {"beside", "root", "detached"})
                        for (long pid : varn::test::read_pids(dir / kind)) ::kill(static_cast<pid_t>(pid), SIGKILL);
                    std::string group = varn::test::read_file(dir / "beside-group");
                    if (group.ends_with('\n')) group.pop_back();
                    if (!group.empty()) {
                        // Named through the job's own group, which is gone by now.
                        const fs::path beside = fs::path(group).lexically_normal();
                        varn::test::wait_for([&] { return ::rmdir(beside.c_str()) == 0 || errno == ENOENT; }, 5s);
                    }
                }
            } leftovers{dir.path()};
            // Each mover writes the group it ended up in; "$0" is the
            // cgroup2 mount and "$1" the mover's group when it started.
            const std::string escape = "escape-" + std::to_string(::getpid());
            const std::string script =
                "m=$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5); "
                "g=$(sed -n 's/^0:://p' /proc/self/cgroup); "
                "sh -c 'b=\"$0$1/../" +
                escape +
                "\"; [ -e \"$0$1/../cgroup.procs\" ] && mkdir -p \"$b\" && echo \"$b\" > beside-group && echo 0 > "
                "\"$b/cgroup.procs\"; "
                "grep ^0:: /proc/self/cgroup > beside-cgroup; echo $$ > beside; exec sleep 60' \"$m\" \"$g\" & "
                "sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\"; grep ^0:: /proc/self/cgroup > "
                "root-cgroup; echo $$ > root; "
                "exec sleep 60' \"$m\" & "
                "setsid sh -c 'sleep 60 & echo $! > detached'; "
                "while [ ! -s beside ] || [ ! -s root ] || [ ! -s detached ]; do sleep 0.05; done; touch ready; " +
                std::string(c.end == End::exit ? "exit 3" : "sleep 60");
            cp::RunOptions options;
            options.containment = containment;
            options.time_limit = c.end == End::timeout ? 3000ms : 60000ms;
            const auto ready = dir.path() / "ready";
            auto r = cp::run_controlled_process(
                "/bin/sh", {"-c", script}, dir.str(), [&] { return c.end == End::stop && fs::exists(ready); }, options);
            ASSERT_TRUE(r) << r.error();
            switch (c.end) {
                case End::timeout:
                    EXPECT_EQ(r->stop_reason, cp::StopReason::timeout);
                    break;
                case End::stop:
                    EXPECT_EQ(r->stop_reason, cp::StopReason::cancelled);
                    break;
                case End::exit:
                    EXPECT_FALSE(r->stop_reason);
                    EXPECT_EQ(r->exit_code, 3);
                    break;
            }
            ASSERT_TRUE(fs::exists(ready)) << "the command's processes never all started: " << r->stderr_text;
            if (varn::test::cgroup_available()) {
                // The moves took place: these really left the job's group
                // (a job of the fallback has none to leave beside).
                EXPECT_EQ(varn::test::read_file(dir.path() / "root-cgroup"), "0::/\n");
                if (containment == cp::Containment::automatic) {
                    EXPECT_NE(varn::test::read_file(dir.path() / "beside-cgroup").find(escape), std::string::npos);
                }
            }
            for (const char* kind : kKinds) {
                for (long pid : varn::test::read_pids(dir.path() / kind))
                    EXPECT_TRUE(varn::test::ends_within(pid)) << kind << ": " << varn::test::still_running(pid);
            }
        }
    }
    EXPECT_TRUE(varn::test::remaining_job_groups().empty());
}

// A keeper that can no longer watch (its descriptor limit lowered to
// nothing by the command, so that it can neither poll nor open anything)
// ends its whole job at once, what came back to it included, and the run
// ends with the child killed long before its time limit.
TEST(Jobs, AKeeperThatCanNoLongerWatchEndsItsJobAtOnce) {
    for (auto containment : {cp::Containment::automatic, cp::Containment::process_group}) {
        SCOPED_TRACE(containment == cp::Containment::automatic ? "automatic" : "process group");
        TempDir dir;
        struct Leftovers {
            fs::path dir;
            ~Leftovers() {
                for (const char* kind : {"beside", "detached"})
                    for (long pid : varn::test::read_pids(dir / kind)) ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        } leftovers{dir.path()};
        cp::RunOptions options;
        options.containment = containment;
        options.time_limit = 60000ms;
        const auto started = std::chrono::steady_clock::now();
        auto r = cp::run_controlled_process(
            "/bin/sh",
            {"-c",
             "sleep 60 & echo $! > beside; setsid sh -c 'sleep 60 & echo $! > detached'; "
             "prlimit --pid $PPID --nofile=0:0 || exit 3; sleep 60"},
            dir.str(), [] { return false; }, options);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->stop_reason);
        EXPECT_EQ(r->exit_code, 128 + SIGKILL) << r->stderr_text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the job outlived its keeper's blindness";
        for (const char* kind : {"beside", "detached"}) {
            const auto pids = varn::test::read_pids(dir.path() / kind);
            ASSERT_EQ(pids.size(), 1u) << kind;
            EXPECT_TRUE(varn::test::ends_within(pids[0])) << kind << ": " << varn::test::still_running(pids[0]);
        }
    }
}

namespace {

// The parent of a running process, from its stat file.
pid_t parent_of(pid_t pid) {
    const std::string stat = varn::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    return static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));
}

// Runs a copy of the keeper probe from `dir` (where the case put its
// keeper) and gives what it printed.
std::string run_probe_copy(const fs::path& dir) {
    const fs::path probe = dir / "probe";
    fs::copy_file(VARN_KEEPER_PROBE, probe);
    const fs::path out = dir / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string arg0 = probe.string(), arg1 = dir.string();
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return "(not run)";
    int status = 0;
    const bool ended = varn::test::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return "(probe still running after 10 s)";
    }
    return varn::test::read_file(out);
}

}  // namespace

// A job's keeper is the keeper program, not a copy of the program that
// started it; one found beside the program is the one run. A keeper that
// cannot be run, or that ends without a word, fails the start, and the
// command never runs unkept.
TEST(Jobs, TheKeeperIsAProgramOfItsOwnAndAStartFailsWithoutIt) {
    {
        TempDir dir;
        auto child = cp::spawn_job_bounded(cp::SpawnRequest{"/bin/sleep", {"60"}, dir.str()});
        ASSERT_TRUE(child) << child.error().text;
        const pid_t keeper = parent_of(child->pid());
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe", ec);
        EXPECT_EQ(exe.filename(), "varn-job-keeper") << exe;
        EXPECT_NE(exe, fs::read_symlink("/proc/self/exe"));
    }
    struct Case {
        const char* name;
        const char* keeper;  // the file beside the program; none: the built keeper's copy
        const char* printed;
    };
    const Case cases[] = {
        {"the keeper beside it", nullptr, "started 0\n"},
        {"not a program", "\x01\x02 not a program\n", "failed 1 varn-job-keeper: "},
        {"ends without a word", "#!/bin/sh\nexit 3\n", "failed 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path keeper = dir.path() / "varn-job-keeper";
        if (c.keeper)
            std::ofstream(keeper) << c.keeper;
        else
            fs::copy_file(VARN_BUILT_JOB_KEEPER, keeper);
        fs::permissions(keeper, fs::perms::owner_all);
        const std::string printed = run_probe_copy(dir.path());
        EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
        EXPECT_EQ(fs::exists(dir.path() / "ran"), c.keeper == nullptr) << printed;
    }
}
