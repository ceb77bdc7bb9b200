// Jobs themselves: containment under load, and the clean-up of groups left
// by a desktop that ended.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "process_test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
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
    for (int i = 0; i < 500 && out.kept.find('\n') == std::string::npos; ++i) {
        ASSERT_TRUE(cp::drain_pipe(out, child->stdout_fd()));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(out.kept.find(group.filename().string()), std::string::npos) << out.kept;
    const int pid = child->pid();
    *child = std::move(*cp::spawn_job_bounded(cp::SpawnRequest{"/bin/true", {}, dir.str()}));  // releases the first
    EXPECT_TRUE(varn::test::process_gone(pid));
    EXPECT_FALSE(fs::exists(group));
}

// Fifty runs at once, each leaving children that ignore SIGTERM: afterwards
// not one of their processes and not one job group is left.
TEST(Jobs, ParallelRunsLeaveNothingBehind) {
    TempDir dir;
    constexpr int kRuns = 50;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kRuns);
    std::vector<std::optional<std::string>> reasons(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            const std::string pids = (dir.path() / ("pids-" + std::to_string(i))).string();
            // Half of the runs end by time-out, half by their own exit with
            // children left behind (with a limit they never reach, however
            // loaded the machine).
            cp::RunOptions options;
            options.time_limit = i % 2 ? 1500ms : 60000ms;
            const std::string tail = i % 2 ? "sleep 60" : "sleep 0.5; exit 0";
            auto r = cp::run_controlled_process(
                "/bin/sh",
                {"-c", "trap '' TERM; for n in 1 2 3; do (trap '' TERM; exec sleep 60) & echo $! >> " + pids +
                           "; done; " + tail},
                dir.str(), [] { return false; }, options);
            if (!r) errors[i] = r.error();
            else reasons[i] = r->stop_reason;
        });
    }
    for (auto& t : threads) t.join();
    int pid_count = 0;
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(reasons[i].has_value(), i % 2 == 1) << i;
        for (long pid : varn::test::read_pids(dir.path() / ("pids-" + std::to_string(i)))) {
            ++pid_count;
            EXPECT_TRUE(varn::test::process_gone(pid)) << pid;
        }
    }
    EXPECT_EQ(pid_count, 3 * kRuns);
    EXPECT_TRUE(varn::test::remaining_job_groups().empty());
}

TEST(Jobs, StaleGroupsOfAnEndedDesktopAreRemoved) {
    if (!varn::test::cgroup_available()) GTEST_SKIP() << "no cgroup: " << cp::containment_status().fallback_reason;
    const fs::path home = cp::containment_status().home;
    // A process id that cannot be alive (above pid_max) names the dead desktop.
    const fs::path stale = home / "varn-jobs-99999999-12345";
    const fs::path job = stale / "job-1";
    ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(job.c_str(), 0755), 0);
    // A left-over process inside the stale job.
    const pid_t orphan = ::fork();
    if (orphan == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    {
        const int fd = ::open((job / "cgroup.procs").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string pid = std::to_string(orphan);
        ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
        ::close(fd);
    }
    EXPECT_GE(cp::remove_stale_job_groups(), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(stale));
    // Our own live group is left alone.
    EXPECT_TRUE(fs::exists(cp::containment_status().jobs_dir));
}
