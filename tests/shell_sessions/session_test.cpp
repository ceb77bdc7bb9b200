// One session from start to end, against real /bin/sh and cat children.
#include "session_fixture.hpp"

#include "controlled_process/texts.hpp"

namespace ss = varn::shell_sessions;
using namespace std::chrono_literals;
using varn::test::SessionTest;

namespace {
// Registered at static initialization, so the environment is in place before any test in this file
// runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new varn::test::ContainmentEnvironment);
}

// The command's limits are shell.session's reader's (check_session_command,
// tested with the tool's row); the start holds the session's time limit.
TEST_F(SessionTest, StartChecksItsTimeLimit) {
    // start_shell_session accepts 1 through 120000 ms, a lower floor than the 1000 ms of
    // validate_shell_session_call.
    const struct {
        std::uint64_t timeout_ms;
        std::string_view error;
    } cases[] = {
        {0, ss::kStartArgsInvalid},
        {120001, ss::kStartArgsInvalid},
        // These pass the check and reach the worker, which finds no task.
        {1, ss::kTaskStopped},
        {120000, ss::kTaskStopped},
    };
    for (const auto& c : cases) {
        auto r = ss::start_shell_session("/bin/sh", {}, dir.str(), c.timeout_ms, context("no-such-task"));
        ASSERT_FALSE(r) << c.timeout_ms;
        EXPECT_EQ(r.error(), c.error) << c.timeout_ms;
    }
}

TEST_F(SessionTest, SuccessfulStartReadsRunning) {
    // A started cat reports a running snapshot with nothing read or written and stdin open, its
    // process tree bounded, and a 131072-byte output limit.
    auto h = ss::start_shell_session("/bin/cat", {}, dir.str(), 30000, context("t1"));
    ASSERT_TRUE(h) << h.error();
    const auto s = ss::session_report(*h).state;
    EXPECT_EQ(s.at("status"), "running");
    EXPECT_EQ(s.at("stdout"), "");
    EXPECT_EQ(s.at("exitCode"), nullptr);
    EXPECT_EQ(s.at("inputBytesQueued"), 0);
    EXPECT_EQ(s.at("inputBytesWritten"), 0);
    EXPECT_EQ(s.at("stdinClosed"), false);
    EXPECT_EQ(s.at("processTreeBounded"), true);
    EXPECT_EQ(s.at("outputLimitBytes"), 131072);
    // Setting the stop flag directly, with no registry call, ends the session with stopReason
    // CANCELLED.
    h->stop->store(true);
    // The worker reads the fixture's task map: let it finish first.
    EXPECT_TRUE(varn::test::wait_for([&] { return !ss::session_is_running(*h); }, 5s))
        << "the stopped session's worker still runs";
    EXPECT_EQ(ss::session_report(*h).state.at("stopReason"), "CANCELLED");
}

TEST_F(SessionTest, StartFailuresComeFromTheWorker) {
    // The worker's launch error comes back as the start's error text.
    auto missing = ss::start_shell_session("/nonexistent/prog", {}, dir.str(), 30000, context("t1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "命令启动失败：No such file or directory (os error 2)");

    // A task that has ended, or a folder no longer granted, starts nothing.
    const auto marker = dir.path() / "ran";
    // Both refusals give kTaskStopped, and the absent marker file shows that touch ran in neither
    // case.
    set_task_status("t2", "completed");
    auto ended_task = ss::start_shell_session("/bin/touch", {marker.string()}, dir.str(), 30000, context("t2"));
    ASSERT_FALSE(ended_task);
    EXPECT_EQ(ended_task.error(), ss::kTaskStopped);
    revoked = true;
    auto revoked_folder = ss::start_shell_session("/bin/touch", {marker.string()}, dir.str(), 30000, context("t1"));
    ASSERT_FALSE(revoked_folder);
    EXPECT_EQ(revoked_folder.error(), ss::kTaskStopped);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SessionTest, LateWorkerIsNotConfirmedAndStartsNothing) {
    const auto marker = dir.path() / "ran";
    auto c = context("t1");
    // The worker sleeps 600 ms before launching while the caller waits only 200 ms for
    // confirmation, so the start returns kStartNotConfirmed.
    c.before_start = [&] { std::this_thread::sleep_for(600ms); };
    auto h = ss::start_shell_session("/bin/touch", {marker.string()}, dir.str(), 30000, c, 200ms);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), ss::kStartNotConfirmed);
    // The late worker finds the stop flag set and fails its start.
    EXPECT_TRUE(varn::test::never_within([&] { return std::filesystem::exists(marker); }, 1s))
        << "the late worker started its program";
}

// The id equals session_id_for of owner, task and call name, and it is 70 characters long. The
// text 'hello 世界\n' is 13 UTF-8 bytes: six ASCII, two three-byte characters and the newline.
// read_until then waits for cat to echo it back.
TEST_F(SessionTest, EchoThroughCatAndCloseStdin) {
    auto started = start("alice", "t1", "c1", "exec cat");
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->at("sessionId");
    EXPECT_EQ(id, ss::session_id_for("alice", "t1", "c1"));
    EXPECT_EQ(id.size(), 6u + 64u);

    auto w = run("alice", "t1", "c2", ss::Write{id, "hello 世界\n", false});
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->at("inputBytesQueued"), 13);
    auto s = read_until("alice", "t1", id, [](const auto& v) { return v.at("stdout") == "hello 世界\n"; });
    EXPECT_EQ(s.at("inputBytesWritten"), 13);
    EXPECT_EQ(s.at("status"), "running");

    // An empty text that only closes standard input ends cat.
    auto close = run("alice", "t1", "c3", ss::Write{id, "", true});
    // Closing stdin lets cat see end of input and exit 0, so the session completes with no stop
    // reason and keeps its output.
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(close->at("stdinCloseRequested"), true);
    s = read_until("alice", "t1", id, ended);
    EXPECT_EQ(s.at("status"), "completed");
    EXPECT_EQ(s.at("exitCode"), 0);
    EXPECT_EQ(s.at("stopReason"), nullptr);
    EXPECT_EQ(s.at("stdinClosed"), true);
    EXPECT_EQ(s.at("stdout"), "hello 世界\n");

    // Once stdin is closed, every later write is refused with kInputClosed.
    auto after = run("alice", "t1", "c4", ss::Write{id, "more", false});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), ss::kInputClosed);
}

// Exit code 0 maps to completed and any other code, here 3, to failed. Neither has a stop reason,
// and the output written just before exit is kept.
TEST_F(SessionTest, ExitCodesAndLastOutputAreKept) {
    const struct {
        const char* script;
        int code;
        const char* status;
    } cases[] = {{"printf last; exit 0", 0, "completed"}, {"printf last; exit 3", 3, "failed"}};
    int n = 0;
    for (const auto& c : cases) {
        auto started = start("alice", "t1", "x" + std::to_string(n++), c.script);
        ASSERT_TRUE(started) << started.error();
        auto s = read_until("alice", "t1", started->at("sessionId"), ended);
        EXPECT_EQ(s.at("exitCode"), c.code);
        EXPECT_EQ(s.at("status"), c.status);
        EXPECT_EQ(s.at("stopReason"), nullptr);
        EXPECT_EQ(s.at("stdout"), "last");
    }
}

// The limit is 131072 bytes. The 131071 'a' bytes fit, but the 3-byte character starting at byte
// 131071 would end at byte 131074, so it is cut, and the 5000 bytes after it are dropped.
TEST_F(SessionTest, OutputBeyondTheLimitIsCut) {
    // 131071 ASCII bytes and then a 3-byte character cut at the limit.
    auto started = start("alice", "t1", "big",
                         "head -c 131071 /dev/zero | tr '\\0' a; printf '\\344\\270\\200'; head -c 5000 /dev/zero");
    ASSERT_TRUE(started) << started.error();
    auto s = read_until("alice", "t1", started->at("sessionId"), ended);
    const std::string out = s.at("stdout");
    EXPECT_EQ(s.at("stdoutTruncated"), true);
    // The cut character is replaced by the three-byte U+FFFD replacement character, so the text
    // stays valid UTF-8 and is 131071 + 3 bytes long.
    EXPECT_EQ(out.size(), 131071u + 3u);
    EXPECT_EQ(out.substr(131071), "\xEF\xBF\xBD");
}

TEST_F(SessionTest, StopCancelsAndLeavesNoProcess) {
    // The shell ignores SIGTERM, waits on a background sleep, and writes both pids to the file;
    // the stop must still end both processes.
    auto started = start("alice", "t1", "c1", "sleep 60 & echo $! > pids; echo $$ >> pids; trap '' TERM; wait");
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->at("sessionId");
    const auto pids = wait_for_pids("pids", 2);
    auto stopped = run("alice", "t1", "c2", ss::Stop{id});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->at("status"), "failed");
    EXPECT_EQ(stopped->at("stopReason"), "CANCELLED");
    EXPECT_EQ(stopped->at("exitCode"), -1);
    for (long pid : pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    // Stopping again answers the final state at once.
    auto again = run("alice", "t1", "c3", ss::Stop{id});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->at("stopReason"), "CANCELLED");
}

TEST_F(SessionTest, TimeLimitEndsTheSession) {
    // A 2000 ms limit on a 60 s sleep ends the session with TIMEOUT and exit code -1, and the
    // sleep's pid must end too.
    auto started = start("alice", "t1", "c1", "echo $$ > pids; exec sleep 60", 2000);
    ASSERT_TRUE(started) << started.error();
    const auto pids = wait_for_pids("pids");
    auto s = read_until("alice", "t1", started->at("sessionId"), ended);
    EXPECT_EQ(s.at("stopReason"), "TIMEOUT");
    EXPECT_EQ(s.at("exitCode"), -1);
    for (long pid : pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    // An ended session answers a read at once, whatever the wait asked.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(read("alice", "t1", started->at("sessionId"), 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
}

TEST_F(SessionTest, WriteAfterTheChildClosedItsInputFails) {
    // The shell closes its own stdin before printing ready, so the write is still accepted and
    // queued; only the worker's later attempt to pass the text on fails, with a broken pipe.
    auto started = start("alice", "t1", "c1", "exec 0<&-; echo ready; exec sleep 60");
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->at("sessionId");
    read_until("alice", "t1", id, [](const auto& v) { return v.at("stdout") == "ready\n"; });
    ASSERT_TRUE(run("alice", "t1", "c2", ss::Write{id, "x\n", false}));
    auto s = read_until("alice", "t1", id, ended);
    // A failed input write ends the whole session with INPUT_FAILED and exit code -1, and
    // inputError keeps the OS error text.
    EXPECT_EQ(s.at("stopReason"), "INPUT_FAILED");
    EXPECT_EQ(s.at("exitCode"), -1);
    EXPECT_EQ(s.at("inputError"), "Broken pipe (os error 32)");
}

// Every way a task can end or lose its grant must cancel the task's running sessions: a status
// change, removal from the store, a refused shell.session call saved on the task, a revoked
// folder, or an explicit stop_task_sessions.
TEST_F(SessionTest, TheTaskEndingCancelsItsSessions) {
    const struct {
        const char* name;
        std::function<void()> trigger;
    } cases[] = {
        {"task ended", [&] { set_task_status("t1", "cancelled"); }},
        {"task removed", [&] { (*varn::agent_runtime::native_task_store(state).lock())->erase("t1"); }},
        {"a shell.session call refused",
         [&] {
             varn::agent_runtime::SavedCall call;
             call.request.name = "shell.session";
             call.decision = false;
             (*varn::agent_runtime::native_task_store(state).lock())->at("t1").calls.emplace("refused", call);
         }},
        {"folder revoked", [&] { revoked = true; }},
        {"stop_task_sessions", [&] { ss::stop_task_sessions(*registry, "alice", "t1"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        (*varn::agent_runtime::native_task_store(state).lock())->erase("t1");
        // Each case starts from a fresh running t1 with the folder granted, because the previous
        // trigger left the task ended, removed, refused or revoked; a new call name gives each
        // case its own session.
        add_task("t1", "alice");
        revoked = false;
        auto started = start("alice", "t1", "k" + std::to_string(n++), "exec sleep 60");
        ASSERT_TRUE(started) << c.name << ": " << started.error();
        EXPECT_TRUE(ss::task_has_running_session(*registry, "alice", "t1"));
        c.trigger();
        // Reading through the registry needs no task, so look at the handle.
        const std::string id = started->at("sessionId");
        // The registry is polled because the worker notices the change in its own time; the wait
        // allows up to 5 s.
        EXPECT_TRUE(varn::test::wait_for([&] { return !ss::task_has_running_session(*registry, "alice", "t1"); }, 5s))
            << c.name;
        auto s = ss::run_shell_session_operation(*registry, "alice", "t1", "r", ss::Read{id, 0}, context("t1"));
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->state.at("stopReason"), "CANCELLED") << c.name;
    }
}

// With process-group containment the report says the tree is not bounded, yet a stop still ends
// both the shell and its background sleep.
TEST_F(SessionTest, ProcessGroupFallbackStopsTheSessionToo) {
    auto c = context("t1");
    c.containment = varn::controlled_process::Containment::process_group;
    auto started = ss::run_shell_session_operation(
        *registry, "alice", "t1", "c1",
        ss::Start{"/bin/sh", {"-c", "sleep 60 & echo $! > pids; echo $$ >> pids; wait"}, dir.str(), 30000}, c);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->state.at("processTreeBounded"), false);
    const auto pids = wait_for_pids("pids", 2);
    auto stopped = run("alice", "t1", "c2", ss::Stop{started->state.at("sessionId")});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->at("stopReason"), "CANCELLED");
    for (long pid : pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
}

// A session's processes that move into the cgroup hierarchy's root or leave
// its session with their parent gone still end with it, stopped or timed
// out, in both containment modes.
TEST_F(SessionTest, ProcessesThatLeaveTheSessionsJobEndWithIt) {
    // The first child gets the cgroup2 mount point from /proc/self/mountinfo as $0 and, if that
    // folder has a cgroup.procs file, moves itself to the hierarchy's root before execing sleep.
    // The second child uses setsid to start a new session whose shell backgrounds a sleep and
    // exits, leaving the sleep orphaned.
    const std::string script =
        "sh -c '[ -e \"$0/cgroup.procs\" ] && echo 0 > \"$0/cgroup.procs\"; echo $$ >> pids; exec sleep 60' "
        "\"$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)\" & "
        "setsid sh -c 'sleep 60 & echo $! >> pids'; wait";
    int n = 0;
    // This makes four runs: each containment mode, once stopped and once timed out after 3000 ms.
    for (auto containment :
         {varn::controlled_process::Containment::automatic, varn::controlled_process::Containment::process_group}) {
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(
                std::string(stop ? "stopped" : "timed out") +
                (containment == varn::controlled_process::Containment::automatic ? ", automatic" : ", process group"));
            // The pid file is appended to, so a leftover one would hand this run the previous
            // run's pids.
            std::filesystem::remove(dir.path() / "pids");
            auto c = context("t1");
            c.containment = containment;
            auto started = ss::run_shell_session_operation(
                *registry, "alice", "t1", "m" + std::to_string(n++),
                ss::Start{"/bin/sh", {"-c", script}, dir.str(), stop ? 30000u : 3000u}, c);
            ASSERT_TRUE(started) << started.error();
            const auto pids = wait_for_pids("pids", 2);
            // Leftovers sends SIGKILL to every recorded pid when the run's scope ends, so a failed
            // check or an early ASSERT return leaves no sleep behind for the next run.
            struct Leftovers {
                std::vector<long> pids;
                ~Leftovers() {
                    for (long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
                }
            } leftovers{pids};
            const std::string id = started->state.at("sessionId");
            // The stopped run uses a second call name, so n advances twice in that case.
            if (stop) {
                ASSERT_TRUE(run("alice", "t1", "m" + std::to_string(n++), ss::Stop{id}));
            }
            auto s = read_until("alice", "t1", id, ended);
            EXPECT_EQ(s.at("stopReason"), stop ? "CANCELLED" : "TIMEOUT");
            for (long pid : pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
        }
    }
}
