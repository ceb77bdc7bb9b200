// The task and call state tables replayed through the real commands, each
// step checking the answer, whether the ledger was saved, and what it holds.
#include "agent_runtime/commands.hpp"
#include "agent_runtime/texts.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace varn::agent_runtime {
namespace {

using test::parse_ok;
namespace fs = std::filesystem;

// Each test gets its own temporary folder, an app whose data lives under dir/data, fake tools, and
// a folder the app is granted. `saves` is fed by the ledger fault hook, so a test can count the
// ledger writes each command makes.
struct CommandsTest : ::testing::Test {
    test::TempDir dir;
    test::TestApp app{dir / "data"};
    test::FakeTools tools;
    // The folder SetUp grants to the app; shell inputs use it as their cwd and file writes go
    // inside it.
    fs::path granted = dir / "granted";
    // Raised by the fault hook once per save that reaches the write_temp step, then read and
    // zeroed by saved().
    int saves = 0;

    // The granted folder is created before app.grant is called on it. The hook installed here
    // returns 0, so it fails no save and only counts.
    void SetUp() override {
        fs::create_directories(granted);
        app.grant(granted);
        // One write_temp step is taken per ledger save, so counting that step alone gives one per
        // save.
        set_ledger_fault_hook([this](SaveStep s) {
            if (s == SaveStep::write_temp) ++saves;
            return 0;
        });
    }
    // The hook is process-wide and captures `this`, so it is cleared before the fixture is
    // destroyed.
    void TearDown() override { set_ledger_fault_hook(nullptr); }

    // The number of saves since the last call.
    int saved() { return std::exchange(saves, 0); }
    // Parses the ledger file's bytes rather than reading the in-memory store, so checks see what a
    // restart would load. A parse failure is reported and an empty store returned, so a later
    // .at() throws instead of reading garbage.
    NativeTaskStore on_disk() {
        auto s = native_task_store_from_json_text(app.ledger_bytes());
        EXPECT_TRUE(s) << s.error();
        return s ? *s : NativeTaskStore{};
    }
    // Reads the in-memory store under its lock. at() throws if the task id is absent.
    NativeTask task(const std::string& id = "t") {
        return (*agent_runtime::native_task_store(app.state()).lock())->at(id);
    }

    // Drives run_tool_call directly, so the answer is a ToolResult or a command error string.
    // Owner defaults to "o" and task to "t", the pair most tests begin.
    Result<ToolResult> call(std::string callId, std::string name, json::Value input, std::string owner = "o",
                            std::string taskId = "t") {
        return run_tool_call(ToolCall{taskId, callId, name, input}, owner, app, *tools.table);
    }
    // Approves or refuses a parked call of task "t" as owner "o".
    Done decide(std::string callId, bool allow) {
        return agent_approval_decide("t", callId, "o", allow, app, app.state(), *tools.table);
    }
    // Ends a task as owner "o". The optional result is stored with the final status.
    Done end(std::string status, std::optional<json::Value> result = std::nullopt, std::string id = "t") {
        return agent_task_end(id, "o", status, result, app, app.state(), *tools.table);
    }
    // A minimal shell.run input inside the granted folder. Under the test policy it asks for
    // approval rather than running.
    json::Value shell() { return json::Value{{"program", "ls"}, {"cwd", granted.string()}}; }
};

// Folds any outcome into one comparable string: "error: " plus the text when the command itself
// failed, "ok" or "failed" when the result carries no error object, and otherwise the error's
// code. For example, a policy refusal yields "PERMISSION_DENIED".
std::string code_of(const Result<ToolResult>& r) {
    if (!r) return "error: " + r.error();
    if (!r->error) return r->success ? "ok" : "failed";
    return (*r->error)["code"].get<std::string>();
}

TEST_F(CommandsTest, BeginChecksAndIdempotence) {
    // Each row breaks one rule: an id with a space, a goal of only ASCII and ideographic spaces,
    // an empty owner, and a goal one past 24000 characters. Every row gets the same error and none
    // saves.
    for (auto [id, goal, owner] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a b", "g", "o"}, {"t", " \u3000 ", "o"}, {"t", "g", ""}, {"t", std::string(24001, 'g'), "o"}})
        EXPECT_EQ(agent_task_begin(id, goal, owner, app, app.state()).error(), texts::kTaskInfoInvalid);
    EXPECT_EQ(saved(), 0);

    // Goal and owner are kept as sent: " g " is stored untrimmed, and an owner of a single space
    // is accepted.
    auto first = agent_task_begin("t", " g ", " ", app, app.state());
    ASSERT_TRUE(first);
    EXPECT_EQ(json::dump(*first), R"({"id":"t","status":"pending"})");
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(on_disk().at("t").goal, " g ");
    // A repeat with the same goal and owner answers the same body without writing. A different
    // goal or owner under the same id is an identity mismatch.
    auto again = agent_task_begin("t", " g ", " ", app, app.state());
    EXPECT_EQ(json::dump(*again), R"({"id":"t","status":"pending"})");
    EXPECT_EQ(saved(), 0);
    EXPECT_EQ(agent_task_begin("t", "g", " ", app, app.state()).error(), texts::kTaskIdentityMismatch);
    EXPECT_EQ(agent_task_begin("t", " g ", "x", app, app.state()).error(), texts::kTaskIdentityMismatch);
    // 24000 characters is accepted while 24001 was refused, so that is the upper bound.
    EXPECT_TRUE(agent_task_begin("u", std::string(24000, 'g'), "o", app, app.state()));

    // With the data directory unavailable, begin fails. The task is also dropped from memory, so a
    // failed answer leaves nothing behind.
    app.data_dir_ok = false;
    EXPECT_EQ(agent_task_begin("v", "g", "o", app, app.state()).error(), "no data directory");
    EXPECT_EQ((*agent_runtime::native_task_store(app.state()).lock())->count("v"), 0u);  // answered failed: not kept
    // A poisoned store lock turns every begin into kTasksUnavailable.
    agent_runtime::native_task_store(app.state()).poison_for_test();
    EXPECT_EQ(agent_task_begin("w", "g", "o", app, app.state()).error(), texts::kTasksUnavailable);
}

TEST_F(CommandsTest, CallRecordAndTaskStatusTables) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    // Discards the count from begin so the checks below count only their own writes.
    saved();

    // Identifiers and names are judged before the task: nothing saved.
    EXPECT_EQ(code_of(call(std::string(181, 'c'), "fs.read", nullptr)), "INVALID_TOOL_CALL");
    // Names are compared with case: an upper-case name is an invalid call, not an unknown task.
    EXPECT_EQ(code_of(call("c", "FS.READ", nullptr)), "INVALID_TOOL_CALL");
    // An empty task id is an invalid call. An unknown task or a wrong owner is a command error
    // instead of a ToolResult.
    EXPECT_EQ(code_of(call("c", "fs.read", nullptr, "o", "")), "INVALID_TOOL_CALL");
    EXPECT_EQ(code_of(call("c", "fs.read", nullptr, "o", "never")), "error: 找不到原生任务");
    EXPECT_EQ(code_of(call("c", "fs.read", nullptr, "x")), "error: 任务身份不匹配");
    EXPECT_EQ(saved(), 0);

    // Policy refusal: stored for good, status running, updatedAt stamped.
    const std::uint64_t before = task().updatedAt;
    // The app's own data folder is refused by policy. The refusal is stored with its result, and
    // the task turns running with a fresh updatedAt.
    auto refused = call("c0", "fs.read", json::Value{{"path", dir / "data"}});
    EXPECT_EQ(code_of(refused), "PERMISSION_DENIED");
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(on_disk().at("t").status, "running");
    EXPECT_GE(on_disk().at("t").updatedAt, before);
    ASSERT_TRUE(on_disk().at("t").calls.at("c0").result);

    // ask -> parked: waiting_approval, currentStep, updatedAt kept, not stored.
    const std::uint64_t stamp = task().updatedAt;
    // An ask parks the call. Its metadata holds approvalId (the call id), the input and the tool
    // name. It is saved with neither result nor decision, and the task's updatedAt is left as it
    // was.
    auto parked = call("c1", "shell.run", shell());
    EXPECT_EQ(code_of(parked), "APPROVAL_REQUIRED");
    EXPECT_EQ(json::dump(parked->metadata),
              json::dump(json::Value{{"approvalId", "c1"}, {"input", shell()}, {"tool", "shell.run"}}));
    EXPECT_EQ(saved(), 1);
    {
        NativeTask t = on_disk().at("t");
        EXPECT_EQ(t.status, "waiting_approval");
        EXPECT_EQ(t.currentStep, "c1");
        EXPECT_EQ(t.updatedAt, stamp);
        EXPECT_FALSE(t.calls.at("c1").result);
        EXPECT_FALSE(t.calls.at("c1").decision);
    }
    // Completing while a call waits for approval is refused, with no save, and the status stays
    // waiting_approval.
    EXPECT_EQ(end("completed").error(), texts::kUnfinishedTools);
    EXPECT_EQ(saved(), 0);
    EXPECT_EQ(task().status, "waiting_approval");

    // Decide: refused -> pending; a resend stores USER_DENIED; a third answers it again.
    EXPECT_EQ(decide("cX", false).error(), texts::kApprovalStoppedOrMismatch);
    // A refusal records decision false and returns the task to pending. A second decision on the
    // same call is refused.
    ASSERT_TRUE(decide("c1", false));
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(on_disk().at("t").status, "pending");
    EXPECT_EQ(on_disk().at("t").calls.at("c1").decision, false);
    EXPECT_EQ(decide("c1", true).error(), texts::kApprovalStoppedOrMismatch);
    // Sending the refused call again stores USER_DENIED and marks the task running. The shell tool
    // is not reached.
    EXPECT_EQ(code_of(call("c1", "shell.run", shell())), "USER_DENIED");
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(on_disk().at("t").status, "running");
    EXPECT_EQ(code_of(call("c1", "shell.run", shell())), "USER_DENIED");
    EXPECT_EQ(saved(), 1);  // answered from the record, saved anyway
    EXPECT_EQ(tools.shell_runs, 0);

    // Approved: the resend runs even though the policy still says ask.
    EXPECT_EQ(code_of(call("c2", "shell.run", shell())), "APPROVAL_REQUIRED");
    ASSERT_TRUE(decide("c2", true));
    saved();
    auto ran = call("c2", "shell.run", shell());
    EXPECT_EQ(code_of(ran), "ok");
    EXPECT_EQ(ran->exitCode, 0);
    EXPECT_EQ(saved(), 2);  // running, then the result
    EXPECT_EQ(tools.shell_runs, 1);
    {
        NativeTask t = on_disk().at("t");
        EXPECT_EQ(t.status, "running");
        EXPECT_EQ(t.currentStep, "c2");
        EXPECT_FALSE(t.calls.at("c2").running);
        EXPECT_EQ(tool_result_to_json_text(*t.calls.at("c2").result), tool_result_to_json_text(*ran));
    }
    // The same call again answers the stored result and does not run.
    EXPECT_EQ(code_of(call("c2", "shell.run", shell())), "ok");
    EXPECT_EQ(tools.shell_runs, 1);

    // A call id is bound to its request: 1 and 1.0 differ.
    EXPECT_EQ(code_of(call("c3", "screen.capture", json::Value::object())), "APPROVAL_REQUIRED");
    saved();
    ASSERT_TRUE(decide("c3", false));
    auto other = call("c4", "wms.query", parse_ok(R"({"mode":"tracking","numbers":["A1"],"startSequence":1})"));
    EXPECT_EQ(code_of(other), "APPROVAL_REQUIRED");
    saved();
    // The integer 1 and the float 1.0 count as different requests. The resend is a command error,
    // nothing is saved, and the stored input keeps the integer.
    EXPECT_EQ(code_of(call("c4", "wms.query", parse_ok(R"({"mode":"tracking","numbers":["A1"],"startSequence":1.0})"))),
              "error: 调用编号已绑定不同操作");
    EXPECT_EQ(saved(), 0);
    EXPECT_EQ(json::dump(on_disk().at("t").calls.at("c4").request.input["startSequence"]), "1");

    // Ending: sessions are told to stop for every accepted status.
    EXPECT_EQ(agent_task_end("never", "o", "done", std::nullopt, app, app.state(), *tools.table).error(),
              texts::kEndStatusInvalid);
    EXPECT_EQ(end("cancelled", "none", "never").error(), texts::kTaskNotFound);
    // A cancel saves once, asks the tools once to stop the task's sessions, and stores the given
    // result.
    ASSERT_TRUE(end("cancelled", json::Value{{"why", "x"}}));
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(tools.stop_calls, 1);
    EXPECT_EQ(on_disk().at("t").status, "cancelled");
    EXPECT_EQ(json::dump(*on_disk().at("t").result), R"({"why":"x"})");
    // Ending an already ended task succeeds but keeps the first status and writes nothing.
    ASSERT_TRUE(end("failed"));
    EXPECT_EQ(saved(), 0);
    EXPECT_EQ(task().status, "cancelled");

    // A stopped task: TASK_STOPPED, nothing stored, nothing saved.
    EXPECT_EQ(code_of(call("c9", "fs.read", nullptr)), "TASK_STOPPED");
    EXPECT_EQ(saved(), 0);
    EXPECT_EQ(task().calls.count("c9"), 0u);
}

// With a session still running, completing is refused. The task is still saved as blocked, with a
// fixed text as its result, and its sessions are stopped. A later complete then succeeds without
// changing or saving anything.
TEST_F(CommandsTest, CompletingWithARunningSessionBlocksTheTask) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    tools.running_session = "t";
    saved();
    EXPECT_EQ(end("completed", json::Value("done")).error(), texts::kSessionStillRunning);
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(tools.stop_calls, 1);
    NativeTask t = on_disk().at("t");
    EXPECT_EQ(t.status, "blocked");
    EXPECT_EQ(json::dump(*t.result), "\"命令会话仍在运行，已停止，不能标记完成\"");
    EXPECT_TRUE(end("completed"));
    EXPECT_EQ(saved(), 0);
    EXPECT_EQ(task().status, "blocked");
}

// A JSON null result is stored as null next to a null currentStep and empty calls. The snapshot
// lists only the tasks of the given owner, and an owner with no tasks gets an empty array.
TEST_F(CommandsTest, EndWithoutResultAndSnapshot) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    ASSERT_TRUE(agent_task_begin("b", "g", "other", app, app.state()));
    ASSERT_TRUE(end("completed", json::Value(nullptr)));
    // The substring fixes the member order the ledger writes for an ended task.
    EXPECT_NE(app.ledger_bytes().find(R"("status":"completed","currentStep":null,"calls":{},"result":null)"),
              std::string::npos);
    auto snap = agent_task_snapshot("o", app, app.state());
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->size(), 1u);
    EXPECT_EQ((*snap)[0]["id"], "t");
    EXPECT_EQ(json::dump(*agent_task_snapshot("nobody", app, app.state())), "[]");
}

// Refusing a parked shell.session start stops the task's sessions once.
TEST_F(CommandsTest, RefusingASessionCallStopsTheTasksSessions) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    auto parked =
        call("s1", "shell.session",
             json::Value{{"operation", "start"}, {"program", "x"}, {"cwd", granted.string()}, {"timeoutMs", 5000}});
    EXPECT_EQ(code_of(parked), "APPROVAL_REQUIRED");
    ASSERT_TRUE(decide("s1", false));
    EXPECT_EQ(tools.stop_calls, 1);
}

// The first write succeeds, so the task is running with one stored call before saves begin to
// fail.
TEST_F(CommandsTest, AnAdmissionWhoseSaveFailedRunsNothingAndLeavesNoCallBehind) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    ASSERT_EQ(code_of(call("done", "fs.write", json::Value{{"path", (granted / "d.txt").string()}, {"content", "x"}})),
              "ok");
    // Captured by reference, so setting it to 0 later lets saves through without installing a new
    // hook. This hook replaces the counting one, so saved() no longer counts in this test.
    int failing = ENOSPC;
    set_ledger_fault_hook([&](SaveStep s) { return s == SaveStep::write_temp ? failing : 0; });
    // A go-ahead and a parked call: neither is left in the task, which keeps
    // its status and can still be completed once the disk takes the save.
    struct Row {
        const char* callId;
        const char* name;
        json::Value input;
    };
    const Row rows[] = {
        {"c", "fs.write", json::Value{{"path", (granted / "n.txt").string()}, {"content", "x"}}},
        {"p", "shell.run", shell()},
    };
    // Each call returns the OS error text. Its call is absent afterwards, the task's status, step
    // and stamp are unchanged, and no tool runs.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.callId);
        const NativeTask before = task();
        EXPECT_EQ(code_of(call(row.callId, row.name, row.input)), "error: " + util::os_error_text(ENOSPC));
        const NativeTask after = task();
        EXPECT_FALSE(after.calls.contains(row.callId));
        EXPECT_EQ(after.status, before.status);
        EXPECT_EQ(after.currentStep, before.currentStep);
        EXPECT_EQ(after.updatedAt, before.updatedAt);
    }
    // Only the first write reached the tool, and the parked shell call never ran.
    EXPECT_EQ(tools.writes, 1);
    EXPECT_EQ(tools.shell_runs, 0);
    failing = 0;
    // Once saves pass, completing works and only the first call remains.
    ASSERT_TRUE(end("completed"));
    EXPECT_EQ(on_disk().at("t").status, "completed");
    EXPECT_EQ(on_disk().at("t").calls.size(), 1u);
}

TEST_F(CommandsTest, AnAdmissionWhoseSaveFailedPutsBackAnOlderRecord) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    ASSERT_EQ(code_of(call("c", "shell.run", shell())), "APPROVAL_REQUIRED");
    ASSERT_TRUE(decide("c", true));
    // Every save now fails at write_temp with EIO, including the one that would mark the approved
    // call running.
    set_ledger_fault_hook([](SaveStep s) { return s == SaveStep::write_temp ? EIO : 0; });
    EXPECT_EQ(code_of(call("c", "shell.run", shell())), "error: " + util::os_error_text(EIO));
    // The approved call stays, as it was before the attempt: not running,
    // its decision kept, so a later sending runs it.
    const SavedCall c = task().calls.at("c");
    EXPECT_FALSE(c.running);
    EXPECT_EQ(c.decision, true);
    EXPECT_EQ(task().status, "pending");
    EXPECT_EQ(tools.shell_runs, 0);
    set_ledger_fault_hook(nullptr);
    // With saves working again, the same call runs exactly once.
    EXPECT_EQ(code_of(call("c", "shell.run", shell())), "ok");
    EXPECT_EQ(tools.shell_runs, 1);
}

TEST_F(CommandsTest, ABoundCallIdIsAnsweredAsBoundBeforeItsInputIsRead) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    const json::Value bound = json::Value{{"program", "ls"}, {"cwd", granted.string()}, {"timeoutMs", 1}};
    // Parking binds callId "c" to this exact request.
    ASSERT_EQ(code_of(call("c", "shell.run", bound)), "APPROVAL_REQUIRED");
    saved();
    // Each differs from the bound request and is also not a valid input of
    // the tool it names.
    struct Row {
        const char* what;
        const char* name;
        json::Value input;
    };
    const Row rows[] = {
        {"a float for an integer", "shell.run",
         json::Value{{"program", "ls"}, {"cwd", granted.string()}, {"timeoutMs", 1.0}}},
        {"an unknown member", "shell.run",
         json::Value{{"program", "ls"}, {"cwd", granted.string()}, {"timeoutMs", 1}, {"zz", 1}}},
        {"another tool", "fs.read", json::Value{{"program", "ls"}}},
    };
    // Each resend under the bound id is answered as bound to another request, even though its
    // input is also malformed. This shows the binding is checked before the input is read.
    for (const Row& row : rows) {
        EXPECT_EQ(code_of(call("c", row.name, row.input)), "error: " + std::string(texts::kCallBoundToOtherRequest))
            << row.what;
    }
    // The same malformed inputs under a new callId are malformed calls.
    for (const Row& row : rows) EXPECT_EQ(code_of(call("n", row.name, row.input)), "INVALID_TOOL_CALL") << row.what;
    // Nothing was saved, the stored request is unchanged, and the fresh id was not recorded.
    EXPECT_EQ(saved(), 0);
    EXPECT_TRUE(json::equal(task().calls.at("c").request.input, bound));
    EXPECT_FALSE(task().calls.contains("n"));
}

TEST_F(CommandsTest, AnInputThatIsNotTheToolsRecordIsAnInvalidCallNotARefusal) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    saved();
    struct Row {
        const char* name;
        json::Value input;
        std::string reading_error;
    };
    // Each row carries the reader's own error text. That text is appended to
    // kToolInputInvalidPrefix as the message.
    const Row rows[] = {
        {"shell.run", json::Value{{"program", "ls"}, {"cwd", granted.string()}, {"timeoutMs", 5000.0}},
         "invalid type: floating point `5000.0`, expected u64"},
        {"shell.run", json::Value{{"program", "ls"}, {"cwd", granted.string()}, {"timeoutMs", -1}},
         "invalid value: integer `-1`, expected u64"},
        {"fs.read", json::Value{{"path", 5}}, "invalid type: integer `5`, expected a string"},
        {"fs.write", json::Value{{"path", "x"}}, "missing field `content`"},
    };
    for (const Row& row : rows) {
        auto r = call("bad", row.name, row.input);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(code_of(r), "INVALID_TOOL_CALL") << row.name;
        EXPECT_EQ((*r->error)["message"], std::string(texts::kToolInputInvalidPrefix) + row.reading_error);
    }
    // Nothing recorded or saved: the corrected call under the same callId is judged afresh.
    EXPECT_EQ(saved(), 0);
    EXPECT_FALSE(task().calls.contains("bad"));
    EXPECT_EQ(code_of(call("bad", "shell.run", shell())), "APPROVAL_REQUIRED");
}

// A command past shell.run's limits is refused before anyone is asked about
// it: recorded with the limit's own text, the task never waiting for an
// approval it could not use, and nothing run.
TEST_F(CommandsTest, ACommandPastTheLimitsIsRefusedWithoutAQuestion) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    saved();
    struct Row {
        const char* callId;
        json::Value input;
        std::string_view text;
    };
    // stdin set to an empty string still counts as present next to inputSteps.
    json::Value steps_and_stdin = shell();
    steps_and_stdin["inputSteps"] = json::Value::array({json::Value{{"waitFor", "?"}, {"send", "y"}}});
    steps_and_stdin["stdin"] = "";
    json::Value batch = shell();
    batch["program"] = "/x/RUN.BAT";
    json::Value late = shell();
    // One past the 120000 bound checked at the end of this test.
    late["timeoutMs"] = 120001;
    const Row rows[] = {
        {"late", late, "命令参数或超时无效"},
        {"both", steps_and_stdin, "stdin 和 inputSteps 不能同时使用"},
        {"batch", batch, "批处理需要显式选择命令解释器并确认完整参数，不能隐式执行"},
    };
    // Each row is refused with its limit's text, saved once, and its result stored with the task
    // running. The resend answers the identical stored result.
    for (const Row& row : rows) {
        auto r = call(row.callId, "shell.run", row.input);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(code_of(r), "PERMISSION_DENIED") << row.callId;
        EXPECT_EQ((*r->error)["message"], row.text);
        EXPECT_EQ(saved(), 1);
        EXPECT_EQ(on_disk().at("t").status, "running");
        ASSERT_TRUE(on_disk().at("t").calls.at(row.callId).result);
        // Sent again: the stored refusal.
        EXPECT_EQ(tool_result_to_json_text(*call(row.callId, "shell.run", row.input)), tool_result_to_json_text(*r));
        // Drops the resend's save so the next row counts from zero.
        saved();
    }
    EXPECT_EQ(tools.shell_runs, 0);
    // At the bound itself it asks.
    late["timeoutMs"] = 120000;
    EXPECT_EQ(code_of(call("bound", "shell.run", late)), "APPROVAL_REQUIRED");
}

// A session Start past its command's limits is refused the same way: recorded
// with the limit's own text, never put to the user. Nobody refused anything,
// so the task's sessions go on and a start at the bounds asks.
TEST_F(CommandsTest, ASessionStartPastTheLimitsIsRefusedWithoutAQuestion) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    saved();
    // Builds a session start input with `count` arguments, each `bytes` characters long.
    const auto start = [&](std::string program, std::size_t count, std::size_t bytes) {
        json::Value args = json::Value::array();
        for (std::size_t i = 0; i < count; ++i) args.push_back(std::string(bytes, 'a'));
        return json::Value{{"operation", "start"},
                           {"program", std::move(program)},
                           {"args", std::move(args)},
                           {"cwd", granted.string()},
                           {"timeoutMs", 5000}};
    };
    struct Row {
        const char* callId;
        json::Value input;
        std::string_view text;
    };
    // A 501-character program and 81 arguments are one past the bounds that the last call shows
    // still ask: 500 characters and 80 arguments of 16000 bytes.
    const Row rows[] = {
        {"long", start(std::string(501, 'p'), 0, 0), "命令参数或会话时限无效"},
        {"many", start("x", 81, 1), "命令参数或会话时限无效"},
        {"batch", start("/x/RUN.BAT", 0, 0), "批处理需要显式命令解释器及完整审批"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.callId);
        auto r = call(row.callId, "shell.session", row.input);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(code_of(r), "PERMISSION_DENIED");
        EXPECT_EQ((*r->error)["message"], row.text);
        EXPECT_EQ(saved(), 1);
        EXPECT_EQ(on_disk().at("t").status, "running");
        const SavedCall recorded = on_disk().at("t").calls.at(row.callId);
        ASSERT_TRUE(recorded.result);
        // No decision is stored, since the refusal came before any question.
        EXPECT_FALSE(recorded.decision.has_value());
        // Sent again: the stored refusal.
        EXPECT_EQ(tool_result_to_json_text(*call(row.callId, "shell.session", row.input)),
                  tool_result_to_json_text(*r));
        saved();
    }
    // Nothing was refused by the user, so no session stop was requested.
    EXPECT_EQ(tools.stop_calls, 0);
    EXPECT_EQ(code_of(call("bound", "shell.session", start(std::string(500, 'p'), 80, 16000))), "APPROVAL_REQUIRED");
}

TEST_F(CommandsTest, AChangeWhoseSaveFailedIsTakenBackAndCanBeSentAgain) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", app, app.state()));
    int failing = ENOSPC;
    // Counts save attempts and fails each one with the current value of `failing`.
    set_ledger_fault_hook([&](SaveStep s) {
        if (s == SaveStep::write_temp) ++saves;
        return s == SaveStep::write_temp ? failing : 0;
    });
    EXPECT_EQ(agent_task_begin("n", "g", "o", app, app.state()).error(), util::os_error_text(ENOSPC));
    // The first failed begin left no task, so the count is reset before the repeat.
    saved();
    // Still failing: the repeat tries the save and answers its error.
    EXPECT_EQ(agent_task_begin("n", "g", "o", app, app.state()).error(), util::os_error_text(ENOSPC));
    EXPECT_EQ(saved(), 1);
    failing = 0;
    // Once the disk accepts writes, the repeat saves once and the task reaches the file.
    EXPECT_TRUE(agent_task_begin("n", "g", "o", app, app.state()));
    EXPECT_EQ(saved(), 1);
    EXPECT_EQ(on_disk().count("n"), 1u);
    // Saved now: a further repeat writes nothing.
    EXPECT_TRUE(agent_task_begin("n", "g", "o", app, app.state()));
    EXPECT_EQ(saved(), 0);

    failing = EIO;
    // A failed save of the end leaves the task pending in memory, so the end can be sent again.
    EXPECT_EQ(end("completed", nullptr, "n").error(), util::os_error_text(EIO));
    EXPECT_EQ(task("n").status, "pending");
    failing = 0;
    EXPECT_TRUE(end("completed", nullptr, "n"));
    // The later status is ignored; the file keeps "completed".
    EXPECT_TRUE(end("failed", nullptr, "n"));  // already ended: the new status dropped, nothing written
    EXPECT_EQ(on_disk().at("n").status, "completed");
}

}  // namespace
}  // namespace varn::agent_runtime
