// The program ends while commands run: an approved shell.run whose program
// leaves a grandchild in the background, one in a session of its own, one
// detached (in a session of its own, its parent gone) and one that moves
// itself into the cgroup hierarchy's root, and a shell session with a child
// of its own. However the program ends (its window closed, a termination
// signal, its display gone), every process of those trees is gone within
// 2 s, read from the process table. So too at a command's own end (its
// time-out, its task stopped) for what left its job group or session.
//
// Both ways the program bounds a command: a cgroup v2 group per job, and,
// where no group can be made, the process group fallback. The fallback runs
// for real: the client starts in a mount namespace of its own whose cgroup
// file systems are read-only, as on a desktop without a delegated group.
// Either way each job's keeper, the subreaper of its tree, ends what left
// the group or session. Where the client can make one (as root), each job
// also has a PID namespace of its own.
#include "e2e/client_fixture.hpp"
#include "support/job_pids.hpp"

#include <set>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
const char* const kOwner = "exit-owner";

enum class Mode { cgroup, process_group };

enum class Way { close_main, sigterm, sigint, display_lost };

// The cgroup v2 group of a process, as a folder ("" when none is known).
fs::path cgroup_of(long pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
    auto mounts = varn::test::cgroup2_mounts();
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) == 0 && !mounts.empty()) return fs::path(mounts.front()) / line.substr(4);
    }
    return {};
}

// Whether the process sits in the root of the cgroup hierarchy.
bool in_root(long pid) {
    return ("\n" + read_file("/proc/" + std::to_string(pid) + "/cgroup")).find("\n0::/\n") != std::string::npos;
}

// A background process that moves itself into the hierarchy's root (where
// the cgroup file system is read-only it stays where it is), then writes its
// id into "run-moved".
constexpr const char* kMoveToRoot =
    "sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\" 2>/dev/null; echo $$ > run-moved; exec sleep "
    "300' "
    "\"$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)\" & ";

// The same beside the command's own group: into a group it makes next to it.
constexpr const char* kMoveBeside =
    "sh -c 'c=$(sed -n \"s/^0:://p\" /proc/self/cgroup); [ -e \"$0$c/../cgroup.procs\" ] && "
    "mkdir -p \"$0$c/../escape\" 2>/dev/null && echo 0 > \"$0$c/../escape/cgroup.procs\" 2>/dev/null; "
    "echo $$ > run-beside; exec sleep 300' \"$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)\" & ";

class ExitE2E : public ClientFixture {
protected:
    ExitE2E() : ClientFixture("exit", kStepTimeout) {}

    fs::path granted;
    // Every process the commands reported, by name; killed at the end of
    // the case whatever happened.
    std::map<std::string, long> tree;

    void SetUp() override { granted = set_up_with_granted_folder(); }

    void TearDown() override {
        for (const auto& [name, pid] : tree) kill(static_cast<pid_t>(pid), SIGKILL);
        ClientFixture::TearDown();
    }

    Child start_in(Mode mode) {
        if (mode == Mode::cgroup) return start_client();
        std::string remount;
        for (const auto& m : varn::test::cgroup2_mounts())
            remount += "mount -o remount,bind,ro '" + m + "' || exit 97; ";
        return Child::spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             remount + "exec \"$0\"", VARN_CLIENT},
                            client_env(), dir / "client.out", dir / "client.err");
    }

    // Starts the command and the session from "main" (each approved as the
    // user would) and waits until every process of theirs has reported.
    void start_commands() {
        const std::string run_script = std::string(kMoveToRoot) +
                                       "sleep 300 & echo $! > run-bg; setsid sleep 300 & echo $! > run-setsid; "
                                       "setsid sh -c 'sleep 300 & echo $! > run-detached'; echo $$ > run-shell; wait";
        const std::string session_script = "sleep 300 & echo $! > session-bg; echo $$ > session-shell; wait";
        Value run{{"taskId", "exit-task"},
                  {"callId", "c-run"},
                  {"name", "shell.run"},
                  {"input",
                   {{"program", "/bin/sh"},
                    {"args", Value::array({"-c", run_script})},
                    {"cwd", granted.string()},
                    {"timeoutMs", 120000}}}};
        Value session{{"taskId", "exit-task"},
                      {"callId", "c-session"},
                      {"name", "shell.session"},
                      {"input",
                       {{"operation", "start"},
                        {"program", "/bin/sh"},
                        {"args", Value::array({"-c", session_script})},
                        {"cwd", granted.string()},
                        {"timeoutMs", 120000}}}};
        const std::string prelude =
            "const owner = " + js(kOwner) + ", run = " + run.dump() + ", session = " + session.dump() + R"(;
          const step = (name, command, args) =>
            S.invoke(command, args).catch(e => { throw new Error(name + ': ' + e); });
          const approve = async request => {
            const asked = await step(request.callId + ' asked', 'agent_execute_tool', {request, owner});
            await step(request.callId + ' approved', 'agent_approval_decide',
                       {taskId: request.taskId, callId: request.callId, owner, allow: true});
            return asked.error ? asked.error.code : asked;
          };
        )";
        // One call of a task waits for approval at a time: the session is
        // asked for once the command runs.
        Value run_asked = value_of("main", prelude + R"(
          await step('begin', 'agent_task_begin', {id: 'exit-task', goal: '退出时仍在运行的命令', owner});
          const asked = await approve(run);
          // Answered only when the command ends, which it never does.
          S.invoke('agent_execute_tool', {request: run, owner}).then(r => T.report({t: 'run-ended', r}));
          return asked;)");
        EXPECT_EQ(run_asked, Value("APPROVAL_REQUIRED")) << read_file(dir / "client.err");
        ASSERT_NO_FATAL_FAILURE(wait_for_tree({"run-shell", "run-bg", "run-setsid", "run-detached", "run-moved"}));

        Value session_started = value_of("main", prelude + R"(
          const asked = await approve(session);
          return {asked, started: await step('session started', 'agent_execute_tool', {request: session, owner})};)");
        ASSERT_TRUE(session_started.is_object()) << read_file(dir / "client.err");
        EXPECT_EQ(session_started.value("asked", ""), "APPROVAL_REQUIRED") << session_started.dump();
        ASSERT_TRUE(session_started["started"].value("success", false)) << session_started.dump();
        EXPECT_EQ(session_started["started"]["output"].value("status", ""), "running") << session_started.dump();
        ASSERT_NO_FATAL_FAILURE(wait_for_tree({"session-shell", "session-bg"}));
        for (const auto& [name, pid] : tree) ASSERT_TRUE(process_alive(static_cast<pid_t>(pid))) << name;
    }

    // Waits until each named process has written its id (into the file of
    // its name in the granted folder).
    void wait_for_tree(const std::vector<std::string>& names) {
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& name : names) {
                    if (tree.count(name)) continue;
                    const std::string text = read_file(granted / name);
                    if (text.find('\n') == std::string::npos) return false;
                    // A job with a PID namespace writes the ids it has there.
                    // Looked for while it runs: a walk up its parents that
                    // meets one ending at that moment finds nothing yet.
                    const long pid = varn::test::outside_pid(std::stol(text), client.pid);
                    if (!process_alive(static_cast<pid_t>(pid))) return false;
                    tree[name] = pid;
                }
                return true;
            },
            kStepTimeout))
            << "waited for the ids of the command's and the session's processes; client:\n"
            << read_file(dir / "client.err");
    }

    void end_with_commands_running(Mode mode, Way way) {
        client = start_in(mode);
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        const std::string main_id = window_of("main", client.pid);
        ASSERT_FALSE(main_id.empty());
        ASSERT_NO_FATAL_FAILURE(start_commands());

        // The command runs the way the case means: in a job group of its
        // own, or not in any.
        const fs::path group = cgroup_of(tree["run-shell"]);
        const bool in_job_group = group.parent_path().filename().string().starts_with("varn-jobs-");
        if (mode == Mode::cgroup && !in_job_group)
            GTEST_SKIP() << "the client could make no cgroup here (the command runs in " << group << ")";
        if (mode == Mode::process_group) {
            ASSERT_FALSE(in_job_group) << group;
        } else {
            EXPECT_TRUE(in_root(tree["run-moved"])) << "the command could not move a process out of its group";
        }

        int expected_code = 0;
        const auto gone_by = std::chrono::steady_clock::now() + 2s;
        switch (way) {
            case Way::close_main:
                run_capture({VARN_X_HELPER, "close", main_id});
                break;
            case Way::sigterm:
                kill(client.pid, SIGTERM);
                expected_code = 128 + SIGTERM;
                break;
            case Way::sigint:
                kill(client.pid, SIGINT);
                expected_code = 128 + SIGINT;
                break;
            case Way::display_lost:
                kill(display_.server(), SIGKILL);
                expected_code = 1;
                break;
        }
        auto code = client.wait_exit(kStepTimeout);
        ASSERT_TRUE(code.has_value()) << "waited for the client to end";
        EXPECT_EQ(*code, expected_code) << read_file(dir / "client.err");

        for (const auto& [name, pid] : tree) {
            EXPECT_TRUE(wait_until([&] { return !process_alive(static_cast<pid_t>(pid)); }, gone_by))
                << name << " (pid " << pid << ") still runs 2 s after the client was told to end";
        }
        // The emptied job groups and the client's folder of them go too.
        if (mode == Mode::cgroup) {
            EXPECT_FALSE(fs::exists(group.parent_path())) << group.parent_path();
        }
    }

    enum class JobEnd { timeout, stop };

    // A command whose processes leave its job group (into the hierarchy's
    // root, into a group beside the job's) or its session (detached), ended
    // by its time-out or by its task's stop while the program runs on.
    void job_ends_with_what_left_it(Mode mode, JobEnd end) {
        client = start_in(mode);
        ASSERT_GT(client.pid, 0);
        wait_loaded("main");
        const std::string script = std::string(kMoveToRoot) + kMoveBeside +
                                   "setsid sh -c 'sleep 300 & echo $! > run-detached'; echo $$ > run-shell; wait";
        Value run{{"taskId", "end-task"},
                  {"callId", "c-end"},
                  {"name", "shell.run"},
                  {"input",
                   {{"program", "/bin/sh"},
                    {"args", Value::array({"-c", script})},
                    {"cwd", granted.string()},
                    {"timeoutMs", end == JobEnd::timeout ? 8000 : 120000}}}};
        Value asked = value_of("main", "const owner = " + js(kOwner) + ", run = " + run.dump() + R"(;
          const step = (name, command, args) =>
            S.invoke(command, args).catch(e => { throw new Error(name + ': ' + e); });
          await step('begin', 'agent_task_begin', {id: 'end-task', goal: '命令结束时离开的进程', owner});
          const first = await step('asked', 'agent_execute_tool', {request: run, owner});
          await step('approved', 'agent_approval_decide', {taskId: 'end-task', callId: 'c-end', owner, allow: true});
          S.invoke('agent_execute_tool', {request: run, owner}).then(r => T.report({t: 'run-ended', r}),
                                                                     e => T.report({t: 'run-ended', e: String(e)}));
          return first.error ? first.error.code : first;)");
        EXPECT_EQ(asked, Value("APPROVAL_REQUIRED")) << read_file(dir / "client.err");
        ASSERT_NO_FATAL_FAILURE(wait_for_tree({"run-shell", "run-detached", "run-moved", "run-beside"}));
        if (mode == Mode::cgroup) {
            if (!cgroup_of(tree["run-shell"]).parent_path().filename().string().starts_with("varn-jobs-"))
                GTEST_SKIP() << "the client could make no cgroup here";
            EXPECT_TRUE(in_root(tree["run-moved"])) << "the command could not move a process out of its group";
            EXPECT_EQ(cgroup_of(tree["run-beside"]).filename(), "escape") << "the command made no group beside";
        }
        if (end == JobEnd::stop) {
            value_of("main", "return await S.invoke('agent_task_end', {id: 'end-task', owner: " + js(kOwner) +
                                 ", status: 'cancelled', result: null});");
        }
        Value ended = wait_report("main", "run-ended", 30s);
        const auto gone_by = std::chrono::steady_clock::now() + 2s;
        ASSERT_TRUE(ended.is_object()) << "waited for the command to end";
        EXPECT_FALSE(ended.contains("e")) << ended.dump();
        for (const auto& [name, pid] : tree) {
            EXPECT_TRUE(wait_until([&] { return !process_alive(static_cast<pid_t>(pid)); }, gone_by))
                << name << " (pid " << pid << ") still runs 2 s after its command ended: " << ended.dump();
        }
        EXPECT_FALSE(client.wait_exit(0ms)) << "the client ended with the command";
    }
};

TEST_F(ExitE2E, ATimedOutCommandEndsWhatLeftItsGroupInTheCgroupMode) {
    job_ends_with_what_left_it(Mode::cgroup, JobEnd::timeout);
}

TEST_F(ExitE2E, AStoppedCommandEndsWhatLeftItsGroupInTheCgroupMode) {
    job_ends_with_what_left_it(Mode::cgroup, JobEnd::stop);
}

TEST_F(ExitE2E, ATimedOutCommandEndsWhatLeftItsSessionInTheFallback) {
    job_ends_with_what_left_it(Mode::process_group, JobEnd::timeout);
}

TEST_F(ExitE2E, AStoppedCommandEndsWhatLeftItsSessionInTheFallback) {
    job_ends_with_what_left_it(Mode::process_group, JobEnd::stop);
}

TEST_F(ExitE2E, ClosingMainEndsEveryCommandTreeInTheCgroupMode) {
    end_with_commands_running(Mode::cgroup, Way::close_main);
}

TEST_F(ExitE2E, SigtermEndsEveryCommandTreeInTheCgroupMode) { end_with_commands_running(Mode::cgroup, Way::sigterm); }

TEST_F(ExitE2E, SigintEndsEveryCommandTreeInTheCgroupMode) { end_with_commands_running(Mode::cgroup, Way::sigint); }

TEST_F(ExitE2E, ALostDisplayEndsEveryCommandTreeInTheCgroupMode) {
    end_with_commands_running(Mode::cgroup, Way::display_lost);
}

TEST_F(ExitE2E, ClosingMainEndsWhatTheFallbackCanReach) {
    end_with_commands_running(Mode::process_group, Way::close_main);
}

TEST_F(ExitE2E, SigtermEndsWhatTheFallbackCanReach) { end_with_commands_running(Mode::process_group, Way::sigterm); }

}  // namespace
