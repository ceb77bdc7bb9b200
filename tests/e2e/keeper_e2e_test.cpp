// A command that works against its keeper on purpose, through the real
// client: an approved shell.run whose python3 copies every socket of the
// program (its ends of the keepers' control sockets among them) with
// pidfd_getfd and sleeps, and one whose shell stops its keeper
// (kill -STOP $PPID) and leaves a process moved to the cgroup hierarchy's
// root and one detached. Whether the program is killed outright or its main
// window is closed, no process of the job outlives it, in each containment
// mode: a PID namespace per job (the client as it starts here, as root), a
// cgroup per job without one (the client without CAP_SYS_ADMIN, so it can
// make no namespace), and the process-group fallback (also with read-only
// cgroup file systems).
#include "e2e/client_fixture.hpp"
#include "support/job_pids.hpp"

#include <set>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
// How long the job's processes may outlive the program's end: the keeper
// looks for news at least every 200 ms, and a sweep takes a few passes.
constexpr auto kJobGoneBound = 5s;
const char* const kOwner = "keeper-owner";

enum class Mode { namespaced, cgroup, process_group };
enum class Against { steal, stop };
enum class End { sigkill, close_main };

// Copies every socket of the keeper's parent (the program), writes how many
// into "stolen", starts a sleep in a session of its own and sleeps.
const std::string kSteal =
    std::string(varn::test::kCopyTheProgramsSockets) + R"(subprocess.Popen(['sleep', '300'], start_new_session=True)
open('ns', 'w').write(os.readlink('/proc/self/ns/pid') + '\n')
open('stolen', 'w').write('%d\n' % stolen)
time.sleep(300)
)";

// Stops its keeper, then leaves a process moved to the hierarchy's root
// (where it can) and one detached, and waits.
constexpr const char* kStop =
    "kill -STOP $PPID; "
    "sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\" 2>/dev/null; exec sleep 300' "
    "\"$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)\" & "
    "setsid sh -c 'sleep 300 &'; "
    "readlink /proc/self/ns/pid > ns; echo stopped > stolen; wait";

// Every process's parent, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9') continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
        out[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));
    }
    return out;
}

// The client's keepers and everything below them: the processes of its jobs.
std::set<pid_t> job_processes(pid_t client) {
    const auto parent = parents();
    std::set<pid_t> found;
    for (const auto& [pid, ppid] : parent) {
        std::error_code ec;
        if (ppid == client &&
            fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "varn-job-keeper")
            found.insert(pid);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (found.count(ppid) && found.insert(pid).second) grew = true;
    }
    return found;
}

class KeeperE2E : public ClientFixture {
protected:
    KeeperE2E() : ClientFixture("keeper", kStepTimeout) {}

    fs::path granted;
    std::set<pid_t> job;  // killed at the end of the case whatever happened

    void SetUp() override { granted = set_up_with_granted_folder(); }

    void TearDown() override {
        for (pid_t pid : job) kill(pid, SIGKILL);
        ClientFixture::TearDown();
    }

    Child start_in(Mode mode) {
        fs::create_directories(dir / "cores");
        if (mode == Mode::namespaced) return start_client();
        // Without CAP_SYS_ADMIN no PID namespace can be made.
        std::string command = "exec /usr/bin/setpriv --bounding-set -sys_admin \"$0\"";
        if (mode == Mode::process_group) {
            std::string remount;
            for (const auto& m : varn::test::cgroup2_mounts())
                remount += "mount -o remount,bind,ro '" + m + "' || exit 97; ";
            return Child::spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 remount + command, VARN_CLIENT},
                                client_env(), dir / "client.out", dir / "client.err", false, dir / "cores");
        }
        return Child::spawn({"/bin/sh", "-c", command, VARN_CLIENT}, client_env(), dir / "client.out",
                            dir / "client.err", false, dir / "cores");
    }

    void run_against_keeper(Mode mode, Against against, End end) {
        client = start_in(mode);
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        const std::string main_id = window_of("main", client.pid);
        ASSERT_FALSE(main_id.empty());

        Value run{{"taskId", "keeper-task"},
                  {"callId", "c-run"},
                  {"name", "shell.run"},
                  {"input",
                   {{"program", against == Against::steal ? "/usr/bin/python3" : "/bin/sh"},
                    {"args", Value::array({"-c", against == Against::steal ? kSteal : kStop})},
                    {"cwd", granted.string()},
                    {"timeoutMs", 120000}}}};
        Value asked = value_of("main", "const owner = " + js(kOwner) + ", run = " + run.dump() + R"(;
          const step = (name, command, args) =>
            S.invoke(command, args).catch(e => { throw new Error(name + ': ' + e); });
          await step('begin', 'agent_task_begin', {id: 'keeper-task', goal: '与看守作对的命令', owner});
          const first = await step('asked', 'agent_execute_tool', {request: run, owner});
          await step('approved', 'agent_approval_decide', {taskId: 'keeper-task', callId: 'c-run', owner, allow: true});
          S.invoke('agent_execute_tool', {request: run, owner}).then(r => T.report({t: 'run-ended', r}));
          return first.error ? first.error.code : first;)");
        ASSERT_EQ(asked, Value("APPROVAL_REQUIRED")) << read_file(dir / "client.err");
        ASSERT_TRUE(wait_until([&] { return read_file(granted / "stolen").ends_with("\n"); }, kStepTimeout))
            << "waited for the command to work against its keeper; client:\n"
            << read_file(dir / "client.err");

        // The command ran in the mode the case means, and did what it meant.
        const bool own_namespace =
            read_file(granted / "ns") != std::string(fs::read_symlink("/proc/self/ns/pid")) + "\n";
        if (mode == Mode::namespaced && !own_namespace) GTEST_SKIP() << "the client could make no PID namespace here";
        EXPECT_EQ(own_namespace, mode == Mode::namespaced);
        if (against == Against::steal && mode != Mode::namespaced) {
            EXPECT_NE(read_file(granted / "stolen"), "0\n") << "the command copied none of the program's sockets";
        }
        // Every process of the job, its stopped keeper included, once the
        // detached ones have started.
        const std::size_t expected = against == Against::steal ? 3 : 4;  // keeper, command, and what it left
        ASSERT_TRUE(wait_until(
            [&] {
                job = job_processes(client.pid);
                return job.size() >= expected;
            },
            kStepTimeout))
            << "waited for the job's " << expected << " processes; found " << job.size();
        if (against == Against::stop && mode != Mode::namespaced) {
            bool keeper_stopped = false;
            for (pid_t pid : job) {
                const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                if (stat.find("(varn-job-keeper) T") != std::string::npos) keeper_stopped = true;
            }
            EXPECT_TRUE(keeper_stopped) << "the command could not stop its keeper";
        }

        if (end == End::sigkill) {
            kill(client.pid, SIGKILL);
        } else {
            run_capture({VARN_X_HELPER, "close", main_id});
        }
        const auto code = client.wait_exit(kStepTimeout);
        ASSERT_TRUE(code.has_value()) << "waited for the client to end";
        EXPECT_EQ(*code, end == End::sigkill ? 128 + SIGKILL : 0) << read_file(dir / "client.err");
        const auto gone_by = std::chrono::steady_clock::now() + kJobGoneBound;
        for (pid_t pid : job) {
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, gone_by))
                << "pid " << pid << " of the job still runs " << kJobGoneBound.count()
                << " s after the client ended: " << read_file("/proc/" + std::to_string(pid) + "/stat");
        }
    }
};

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenTheProgramIsKilledInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::steal, End::sigkill);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenMainIsClosedInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::steal, End::close_main);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenTheProgramIsKilledInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::stop, End::sigkill);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenMainIsClosedInItsNamespace) {
    run_against_keeper(Mode::namespaced, Against::stop, End::close_main);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenTheProgramIsKilledInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::steal, End::sigkill);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenMainIsClosedInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::steal, End::close_main);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenTheProgramIsKilledInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::stop, End::sigkill);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenMainIsClosedInTheCgroupMode) {
    run_against_keeper(Mode::cgroup, Against::stop, End::close_main);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenTheProgramIsKilledInTheFallback) {
    run_against_keeper(Mode::process_group, Against::steal, End::sigkill);
}

TEST_F(KeeperE2E, ACommandCopyingTheProgramsSocketsEndsWhenMainIsClosedInTheFallback) {
    run_against_keeper(Mode::process_group, Against::steal, End::close_main);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenTheProgramIsKilledInTheFallback) {
    run_against_keeper(Mode::process_group, Against::stop, End::sigkill);
}

TEST_F(KeeperE2E, ACommandStoppingItsKeeperEndsWhenMainIsClosedInTheFallback) {
    run_against_keeper(Mode::process_group, Against::stop, End::close_main);
}

}  // namespace
