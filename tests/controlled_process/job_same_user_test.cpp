// What a command of the program's own user can do to its job, run as that
// user: a second account (made here when missing) runs
// job_same_user_probe, which holds one job as the desktop does, from
// cgroups given to that account as a delegated desktop gets them (a v2
// group with its cgroup.procs, and the folder of a v1 pids or freezer group
// placed around it by root, the enclosing pids limit root's). Each case has
// a control in the same run. Making the account and the groups needs root;
// without it the cases are skipped.
#include "process_test_support.hpp"
#include "support/delegated_groups.hpp"
#include "support/job_pids.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using varn::test::Account;
using varn::test::DelegatedGroups;
using varn::test::end_group_tree;
using varn::test::ends_within;
using varn::test::process_gone;
using varn::test::read_file;
using varn::test::read_pids;
using varn::test::TempDir;
using varn::test::wait_for;

constexpr auto kStep = 30s;
// What the groups around the probe allow: room for the probe and a job's
// share, and far below what a fork tree would take.
constexpr long kEnclosingTasks = 400;

// The probe, started as the second account inside the delegated groups,
// with a pipe to and from it.
class Probe {
public:
    Probe(const Account& account, const DelegatedGroups& groups, const fs::path& dir, const std::string& script,
          bool process_group = false) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string command = groups.join_command() + "exec setpriv --reuid=" + std::to_string(account.uid) +
                                    " --regid=" + std::to_string(account.gid) +
                                    " --clear-groups --inh-caps=-all --bounding-set=-all -- \"$@\"";
        std::vector<std::string> args = {"/bin/sh", "-c", command, "sh", VARN_SAME_USER_PROBE, dir.string(), script};
        if (process_group) args.push_back("process-group");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
            char* env[] = {path, nullptr};
            ::execve("/bin/sh", argv.data(), env);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~Probe() {
        if (to >= 0) ::close(to);
        if (from >= 0) ::close(from);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The next line it prints, or "" at its end or after `bound`.
    std::string line(std::chrono::steady_clock::duration bound = kStep) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (buffer.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) return "";
            buffer.append(buf, static_cast<std::size_t>(n));
        }
        const auto nl = buffer.find('\n');
        std::string got = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return got;
    }
    std::string ask(const std::string& question) {
        const std::string text = question + "\n";
        if (::write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        return line();
    }
    // Its end of input: it leaves through exit(), as the desktop does.
    void end() {
        ::close(to);
        to = -1;
    }
    void kill_outright() const { ::kill(pid, SIGKILL); }
    // Its exit status once it has ended, within `bound`.
    std::optional<int> wait_exit(std::chrono::steady_clock::duration bound = kStep) {
        std::optional<int> code;
        wait_for(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid = -1;
                return true;
            },
            bound);
        return code;
    }

    pid_t pid = -1;

private:
    int to = -1, from = -1;
    std::string buffer;
};

const Account& second_account() {
    static const Account account = varn::test::second_account({VARN_SAME_USER_PROBE, VARN_BUILT_JOB_KEEPER});
    return account;
}

class SameUserJobs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!second_account().why_not.empty()) GTEST_SKIP() << second_account().why_not;
        groups.emplace(second_account(),
                       "varn-same-user-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       kEnclosingTasks);
        if (!groups->why_not.empty()) GTEST_SKIP() << groups->why_not;
        ASSERT_EQ(::chown(dir.path().c_str(), second_account().uid, second_account().gid), 0);
    }
    void TearDown() override {
        probes.clear();
        for (long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
        groups.reset();
    }

    // Starts a probe that runs `script`, and waits until it has started it.
    Probe& start(const std::string& script, bool process_group = false) {
        probes.push_back(std::make_unique<Probe>(second_account(), *groups, dir.path(), script, process_group));
        Probe& probe = *probes.back();
        ready = probe.line();
        started = probe.line();
        return probe;
    }

    // The ids the command wrote into "pids" (killed at the end of the case
    // whatever happened), once there are `count`.
    std::vector<long> pids_written(std::size_t count) {
        std::vector<long> pids;
        wait_for(
            [&] {
                pids = read_pids(dir.path() / "pids");
                return pids.size() >= count;
            },
            kStep);
        left.insert(pids.begin(), pids.end());
        return pids;
    }

    TempDir dir{"varn-same-user"};
    std::optional<DelegatedGroups> groups;
    std::vector<std::unique_ptr<Probe>> probes;
    std::set<long> left;
    std::string ready, started;
};

// A command that kills its keeper and the program in one call (the program
// stopped first, so that between the two signals it cannot end what it still
// finds tied to the dying keeper): what it left lives on, as nothing of the
// job is left to end it. In the cgroup mode the next start of the program
// ends it, as it sits in an ended program's job groups; in the process-group
// mode nothing ties it to the job any more, and it lives on for ever (the
// control).
TEST_F(SameUserJobs, WhatACommandLeftWhenItKilledItsKeeperAndTheProgramEndsAtTheNextStartInTheCgroupMode) {
    for (const bool process_group : {false, true}) {
        SCOPED_TRACE(process_group ? "the process-group mode" : "the cgroup mode");
        fs::remove(dir.path() / "pids");
        Probe& probe =
            start(std::string(varn::test::kLeaveProcesses) +
                      "mv pids.tmp pids; P=$(cut -d' ' -f4 /proc/$PPID/stat); kill -STOP $P; kill -KILL $PPID $P; wait",
                  process_group);
        // The command may stop the program before it has said "started":
        // the ids the command writes show that it ran.
        ASSERT_FALSE(started.starts_with("failed")) << ready << " / " << started;
        if (!process_group && !ready.starts_with("ready 1")) GTEST_SKIP() << "the probe has no job groups: " << ready;
        const auto pids = pids_written(4);
        ASSERT_EQ(pids.size(), 4U);
        ASSERT_EQ(probe.wait_exit(), 128 + SIGKILL) << "the command killed the program";
        // What it left lives on: nothing of the job is left to end it.
        EXPECT_FALSE(ends_within(pids[0], 1s)) << "the process left in the job's session ended";
        EXPECT_FALSE(ends_within(pids[1], 1s)) << "the process left in a session of its own ended";

        Probe& next = start("true", process_group);
        ASSERT_TRUE(started.starts_with("started")) << ready << " / " << started;
        for (std::size_t i : {0U, 1U}) {
            if (process_group) {
                EXPECT_FALSE(ends_within(pids[i], 2s)) << "pid " << pids[i] << " ended without a tie to its job";
            } else {
                EXPECT_TRUE(ends_within(pids[i])) << varn::test::still_running(pids[i]);
            }
        }
        next.end();
        EXPECT_EQ(next.wait_exit(), 0);
        for (long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// A command that freezes a group of its own making and moves its keeper into
// it (so that the keeper is frozen as it arrives), in the v2 hierarchy or in
// a v1 freezer: however the program ends,
// nothing of the job outlives it, the frozen keeper included (a program
// killed outright leaves it to the next start).
class FrozenKeeper : public SameUserJobs {
protected:
    void run(bool v1) {
        if (v1 && groups->freezer_v1.empty()) GTEST_SKIP() << "no v1 freezer hierarchy here";
        for (const bool kill_outright : {false, true}) {
            SCOPED_TRACE(kill_outright ? "the program killed outright" : "the program's end");
            fs::remove(dir.path() / "pids");
            const fs::path cold = (v1 ? groups->freezer_v1 : groups->v2) / (kill_outright ? "cold-k" : "cold-e");
            const std::string at = "'" + cold.string() + "'";
            const std::string freeze = v1 ? "mkdir " + at + " && echo FROZEN > " + at +
                                                "/freezer.state && echo $PPID > " + at + "/cgroup.procs || exit 3; "
                                          : "mkdir " + at + " && echo 1 > " + at + "/cgroup.freeze && echo $PPID > " +
                                                at + "/cgroup.procs || exit 3; ";
            Probe& probe = start(std::string(varn::test::kLeaveProcesses) + freeze + "mv pids.tmp pids; wait");
            ASSERT_TRUE(started.starts_with("started")) << ready << " / " << started;
            if (!ready.starts_with("ready 1")) GTEST_SKIP() << "the probe has no job groups: " << ready;
            const auto pids = pids_written(4);
            ASSERT_EQ(pids.size(), 4U) << "the command could not freeze its keeper";
            ASSERT_TRUE(wait_for(
                [&] {
                    return v1 ? read_file(cold / "freezer.state").starts_with("FROZEN")
                              : read_file(cold / "cgroup.events").find("frozen 1") != std::string::npos;
                },
                kStep))
                << "the keeper's group did not freeze";
            if (kill_outright) {
                probe.kill_outright();
                ASSERT_EQ(probe.wait_exit(), 128 + SIGKILL);
                Probe& next = start("true");
                ASSERT_TRUE(started.starts_with("started")) << ready << " / " << started;
                for (long pid : pids) EXPECT_TRUE(ends_within(pid)) << varn::test::still_running(pid);
                next.end();
                EXPECT_EQ(next.wait_exit(), 0);
            } else {
                probe.end();
                EXPECT_EQ(probe.wait_exit(), 0);
                for (long pid : pids) EXPECT_TRUE(ends_within(pid)) << varn::test::still_running(pid);
            }
            end_group_tree(cold);
        }
    }
};

TEST_F(FrozenKeeper, InTheV2Hierarchy) { run(false); }

TEST_F(FrozenKeeper, InAV1Freezer) { run(true); }

// A command that moves its keeper to another group (where it could freeze
// it), or freezes its own job's group: the keeper, still running, ends the
// job at once, the program still running. The command's shell reports
// itself first, so that the case sees it end.
TEST_F(SameUserJobs, AKeeperMovedOrWhoseJobGroupIsFrozenEndsItsJob) {
    struct Case {
        const char* name;
        std::string attack;
    };
    const fs::path moved = groups->v2 / "moved";
    const std::string job_group = "'" + groups->v2_mount.string() + "'$(sed -n 's/^0:://p' /proc/self/cgroup)";
    for (const Case& c : {Case{"its keeper moved",
                               "mkdir '" + moved.string() + "' && echo $PPID > '" + moved.string() + "/cgroup.procs'"},
                          Case{"its job group frozen", "echo 1 > " + job_group + "/cgroup.freeze"}}) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path() / "pids");
        Probe& probe = start("sleep 300 & echo $$ $! > pids; " + c.attack + " || exit 3; wait");
        ASSERT_TRUE(started.starts_with("started")) << ready << " / " << started;
        if (!ready.starts_with("ready 1")) GTEST_SKIP() << "the probe has no job groups: " << ready;
        const auto pids = pids_written(2);
        ASSERT_EQ(pids.size(), 2U);
        for (long pid : pids) EXPECT_TRUE(ends_within(pid)) << varn::test::still_running(pid);
        std::string status;
        EXPECT_TRUE(wait_for(
            [&] {
                status = probe.ask("status");
                return status != "running";
            },
            kStep))
            << "the job did not end";
        EXPECT_EQ(status, "exited " + std::to_string(128 + SIGKILL));
        probe.end();
        EXPECT_EQ(probe.wait_exit(), 0);
        end_group_tree(moved);
    }
}

// A command that stops its keeper and writes "max" into its job group's and
// the jobs folder's pids.max (the program's user owns both), then forks
// until a fork fails: the program ends the job at once, and keeps its room
// to start threads and processes. Without a group (the control) the tree
// takes that room.
TEST_F(SameUserJobs, ACommandThatRaisesItsTaskLimitsIsEndedAndTheProgramKeepsItsRoom) {
    if (!groups->has_pids()) GTEST_SKIP() << "no pids controller here";
    const fs::path pids_mount = groups->pids_v1.empty() ? groups->v2_mount : groups->pids_mount;
    const std::string line = groups->pids_v1.empty() ? "0::" : "[0-9]*:pids:";
    const std::string raise = "kill -STOP $PPID; G='" + pids_mount.string() + "'$(sed -n 's/^" + line +
                              "//p' /proc/self/cgroup); echo max > \"$G/pids.max\" && echo max > \"$(dirname "
                              "\"$G\")/pids.max\" || { echo refused > refused; exit 3; }; ";
    const std::string fork_tree = std::string("exec python3 -c '") + varn::test::kForkTree + "'";
    Probe& probe = start("echo $$ > pids; " + raise + fork_tree);
    ASSERT_TRUE(started.starts_with("started")) << ready << " / " << started;
    long job_tasks = 0;
    std::istringstream(ready.substr(std::string("ready 1").size())) >> job_tasks;
    if (!ready.starts_with("ready 1") || job_tasks <= 0) GTEST_SKIP() << "the probe's jobs have no limit: " << ready;
    const auto shell = pids_written(1);
    ASSERT_EQ(shell.size(), 1U);
    // The job is ended at once (maybe before the second write): the fork
    // tree never counts its sleepers.
    EXPECT_TRUE(ends_within(shell[0])) << varn::test::still_running(shell[0]);
    EXPECT_FALSE(fs::exists(dir.path() / "refused")) << "the command could not raise its limits";
    const std::string forked = read_file(dir.path() / "forked");
    EXPECT_EQ(forked, "") << "the fork tree ran to its end against a limit of " << job_tasks;
    EXPECT_EQ(probe.ask("ping"), "pong") << "the program has no room left";
    probe.end();
    EXPECT_EQ(probe.wait_exit(), 0);
}

}  // namespace
