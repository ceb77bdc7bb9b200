// One task from begin to restart through the real commands, with fake tools
// over a real folder; then the executor's own rules.
#include "agent_runtime/commands.hpp"
#include "agent_runtime/device_name.hpp"
#include "agent_runtime/executor.hpp"
#include "agent_runtime/texts.hpp"
#include "shell_sessions/texts.hpp"
#include "support.hpp"
#include "support/record_text.hpp"

#include <gtest/gtest.h>

#include <future>

namespace varn::agent_runtime {
namespace {

using test::parse_ok;
namespace fs = std::filesystem;

// Same folding as the other file: a command error, "ok"/"failed", or the error object's code.
std::string code_of(const Result<ToolResult>& r) {
    if (!r) return "error: " + r.error();
    if (!r->error) return r->success ? "ok" : "failed";
    return (*r->error)["code"].get<std::string>();
}

// The executor as the tool-call command drives it: with the input its row
// read.
Result<ToolResult> execute(App& app, const ToolTable& tools, const ToolCall& call, bool approved) {
    // Reads the input through the table's row, as the tool-call command does, so the executor sees
    // the same reading. `approved` stands for a stored approval.
    const ToolReading input = tools.read_input(call);
    return execute_native_tool(ToolJob{&app, call, "o", approved, input}, tools);
}

// The app is held by pointer so a test can swap in a new app over another data folder to act out a
// restart.
struct E2E : ::testing::Test {
    test::TempDir dir;
    std::unique_ptr<test::TestApp> app = std::make_unique<test::TestApp>(dir / "data");
    test::FakeTools tools;
    fs::path granted = dir / "granted";

    void SetUp() override {
        fs::create_directories(granted);
        app->grant(granted);
    }
    // Goes through agent_execute_tool, the text-returning command, and parses its text back into a
    // ToolResult. Command errors pass through unchanged.
    Result<ToolResult> call(std::string callId, std::string name, json::Value input) {
        auto text = agent_execute_tool(ToolCall{"t", callId, name, input}, "o", *app, *tools.table);
        if (!text) return std::unexpected(text.error());
        auto r = testing::tool_result_from_json_text(text->text);
        EXPECT_TRUE(r) << text->text;
        return *r;
    }
    NativeTaskStore on_disk() { return *native_task_store_from_json_text(app->ledger_bytes()); }
};

TEST_F(E2E, BeginWriteApproveRunEndWhileRunningRestart) {
    ASSERT_TRUE(agent_task_begin("t", "tidy the folder", "o", *app, app->state()));

    // A new file is written without asking.
    auto wrote = call("w1", "fs.write", json::Value{{"path", (granted / "a.txt").string()}, {"content", "é"}});
    ASSERT_EQ(code_of(wrote), "ok");
    EXPECT_EQ(test::read_file(granted / "a.txt"), "é");
    EXPECT_EQ(json::dump(wrote->output),
              json::dump(json::Value{{"bytesWritten", 2}, {"path", (granted / "a.txt").string()}}));
    EXPECT_EQ(wrote->path, (granted / "a.txt").string());

    // Overwriting asks; approved, it replaces the file.
    auto over = call("w2", "fs.write", json::Value{{"path", (granted / "a.txt").string()}, {"content", "b"}});
    EXPECT_EQ(code_of(over), "APPROVAL_REQUIRED");
    ASSERT_TRUE(agent_approval_decide("t", "w2", "o", true, *app, app->state(), *tools.table));
    EXPECT_EQ(code_of(call("w2", "fs.write", json::Value{{"path", (granted / "a.txt").string()}, {"content", "b"}})),
              "ok");
    EXPECT_EQ(test::read_file(granted / "a.txt"), "b");

    // A command asks, is approved, and runs when sent again; it blocks in the
    // tool while the task is ended.
    const json::Value shell = {{"program", "sleep"}, {"cwd", granted.string()}};
    EXPECT_EQ(code_of(call("s1", "shell.run", shell)), "APPROVAL_REQUIRED");
    ASSERT_TRUE(agent_approval_decide("t", "s1", "o", true, *app, app->state(), *tools.table));
    // The gate holds the fake shell tool inside its run, so the test can act while the call is
    // running.
    test::Gate gate;
    tools.shell_gate = &gate;
    tools.shell_outcome = {.stdout_text = "done", .exit_code = 0};
    auto running = std::async(std::launch::async, [&] { return call("s1", "shell.run", shell); });
    // Returns once the async call is inside the tool, after the running mark was saved.
    gate.wait_entered();

    // The file shows the call running before the tool finishes; a copy of it
    // is what a crash at this moment would leave.
    EXPECT_TRUE(on_disk().at("t").calls.at("s1").running);
    const std::string crashed_ledger = app->ledger_bytes();
    // A second send while the first runs answers IN_PROGRESS instead of starting it again.
    EXPECT_EQ(code_of(call("s1", "shell.run", shell)), "IN_PROGRESS");

    ASSERT_TRUE(agent_task_end("t", "o", "cancelled", std::nullopt, *app, app->state(), *tools.table));
    gate.release();
    // The cancel landed while the tool ran, so its outcome is replaced by TASK_STOPPED with
    // kStoppedAuditOnly. No output, exit code or path is kept, and the stored record matches what
    // was returned.
    auto stopped = running.get();
    EXPECT_EQ(code_of(stopped), "TASK_STOPPED");
    EXPECT_EQ((*stopped->error)["message"], texts::kStoppedAuditOnly);
    EXPECT_TRUE(stopped->output.is_null());
    EXPECT_FALSE(stopped->exitCode);
    EXPECT_FALSE(stopped->path);
    const SavedCall stored = on_disk().at("t").calls.at("s1");
    EXPECT_FALSE(stored.running);
    EXPECT_EQ(tool_result_to_json_text(*stored.result), tool_result_to_json_text(*stopped));

    // Restart from the ledger as it stood mid-run: the call comes back
    // interrupted, the task blocked, and the same call is never run again.
    test::TempDir other;
    fs::create_directories(other / "data");
    // The mid-run ledger copy is placed under the ledger file name in a fresh data folder.
    test::write_file(other.path() / "data" / std::string(kLedgerFileName), crashed_ledger);
    app = std::make_unique<test::TestApp>(other / "data");
    app->grant(granted);
    // Loading turns the open task with a running call into a blocked task.
    load_native_task_store(agent_runtime::native_task_store(app->state()), *app);
    EXPECT_EQ((*agent_runtime::native_task_store(app->state()).lock())->at("t").status, "blocked");
    ASSERT_TRUE(agent_task_begin("t2", "g", "o", *app, app->state()));
    const int runs = tools.shell_runs;
    // The resend is refused and the call's stored result is EXECUTION_INTERRUPTED. The shell run
    // count is unchanged.
    auto after = run_tool_call(ToolCall{"t", "s1", "shell.run", shell}, "o", *app, *tools.table);
    EXPECT_EQ(code_of(after), "TASK_STOPPED");  // the blocked task refuses every call
    const auto& interrupted = (*agent_runtime::native_task_store(app->state()).lock())->at("t").calls.at("s1").result;
    ASSERT_TRUE(interrupted);
    EXPECT_EQ((*interrupted->error)["code"], "EXECUTION_INTERRUPTED");
    EXPECT_EQ(tools.shell_runs, runs);
}

TEST_F(E2E, InterruptedCallOfAnOpenTaskAnswersItsStoredResult) {
    // A task waiting for approval keeps its status across a restart; a call of
    // it left running comes back with the interruption result, answered again
    // on a resend without running the tool.
    NativeTaskStore s;
    // The task waits for approval on c1, while c0 is stored as running with no result.
    s["t"] = NativeTask{"t", "g", "o", TaskStatus::waiting_approval, "c1", {}, std::nullopt, 1};
    SavedCall c;
    c.request = ToolCall{"t", "c0", "fs.write", json::Value{{"path", (granted / "x").string()}, {"content", ""}}};
    c.running = true;
    s["t"].calls["c0"] = c;
    ASSERT_TRUE(test::save_store(*app, s));
    load_native_task_store(agent_runtime::native_task_store(app->state()), *app);
    // After loading, c0 answers EXECUTION_INTERRUPTED and the write tool is not called.
    auto r = call("c0", "fs.write", c.request.input);
    EXPECT_EQ(code_of(r), "EXECUTION_INTERRUPTED");
    EXPECT_EQ(tools.writes, 0);
}

TEST_F(E2E, ToolFailuresBecomeStoredResults) {
    ASSERT_TRUE(agent_task_begin("t", "g", "o", *app, app->state()));
    // A throwing tool becomes a TOOL_FAILED result with kWorkerFailedPrefix plus the exception
    // text. The call is stored as not running and the store lock stays usable.
    tools.file.list_directory = [](AppState&, const std::string&) -> Result<json::Value> {
        throw std::runtime_error("boom");
    };
    auto crashed = call("l1", "fs.list", json::Value{{"path", granted.string()}});
    EXPECT_EQ(code_of(crashed), "TOOL_FAILED");
    EXPECT_EQ((*crashed->error)["message"], std::string(texts::kWorkerFailedPrefix) + "boom");
    EXPECT_FALSE(on_disk().at("t").calls.at("l1").running);
    // The task map is still usable after the crash.
    EXPECT_TRUE(agent_runtime::native_task_store(app->state()).lock());

    // Reading a missing file inside the granted folder is answered as PERMISSION_DENIED.
    auto missing = call("r1", "fs.read", json::Value{{"path", (granted / "none").string()}});
    EXPECT_EQ(code_of(missing), "PERMISSION_DENIED");
}

// Begins task "t" so run() can call the executor directly, outside the command's record keeping.
struct Executor : E2E {
    void SetUp() override {
        E2E::SetUp();
        ASSERT_TRUE(agent_task_begin("t", "g", "o", *app, app->state()));
    }
    Result<ToolResult> run(std::string name, json::Value input, bool approved = false, std::string callId = "c") {
        return execute(*app, *tools.table, ToolCall{"t", callId, name, input}, approved);
    }
};

TEST_F(Executor, PolicyAgainAndTaskStillOpen) {
    const json::Value shell = {{"program", "x"}, {"cwd", granted.string()}};
    // The executor checks policy again. Without an approval, an asking command gets
    // kConditionsChanged and does not run.
    EXPECT_EQ(run("shell.run", shell).error(), texts::kConditionsChanged);
    EXPECT_EQ(tools.shell_runs, 0);
    EXPECT_TRUE(run("shell.run", shell, true));
    // An approval does not cover a cwd outside the granted folders.
    EXPECT_EQ(run("shell.run", json::Value{{"program", "x"}, {"cwd", "/"}}, true).error(),
              "这个路径没有被 VOZE Rizuzav 授权。");
    test::write_file(granted / "old", "o");
    const json::Value overwrite = {{"path", (granted / "old").string()}, {"content", "n"}};
    // An overwrite that would ask is refused when no approval is passed.
    EXPECT_EQ(run("fs.write", overwrite).error(), texts::kConditionsChanged);
    ASSERT_TRUE(agent_task_end("t", "o", "failed", std::nullopt, *app, app->state(), *tools.table));
    // After the task ends, the executor refuses even approved calls, and it refuses calls for an
    // unknown task id the same way.
    EXPECT_EQ(run("shell.run", shell, true).error(), texts::kTaskStopped);
    EXPECT_EQ(execute(*app, *tools.table, ToolCall{"zz", "c", "app.list", json::Value::object()}, false).error(),
              texts::kTaskStopped);
}

TEST_F(Executor, ShellExitCodesAndStopReasons) {
    const json::Value shell = {{"program", "x"}, {"cwd", granted.string()}};
    using controlled_process::StopReason;
    struct Row {
        int exit;
        std::optional<StopReason> stop;
        const char* code;
        std::string_view message;
    };
    // A stop reason without a message of its own is its word with the plain message.
    const Row rows[] = {
        {0, std::nullopt, nullptr, ""},
        {1, std::nullopt, "SHELL_FAILED", shell_sessions::kShellFailed},
        {1, StopReason::timeout, "TIMEOUT", shell_sessions::kShellTimeout},
        {1, StopReason::cancelled, "CANCELLED", shell_sessions::kShellCancelled},
        {2, StopReason::prompt_not_found, "PROMPT_NOT_FOUND", shell_sessions::kPromptNotFound},
        {1, StopReason::input_failed, "INPUT_FAILED", shell_sessions::kShellFailed},
        {1, StopReason::session_failed, "SESSION_FAILED", shell_sessions::kShellFailed},
    };
    // Every row keeps the exit code and the cwd as path. stopReason in the output is the row's
    // code, or null when there is none. Only exit 0 with no stop reason succeeds. For example,
    // exit 1 with no reason gives SHELL_FAILED.
    for (const auto& row : rows) {
        tools.shell_outcome = {.stop_reason = row.stop, .exit_code = row.exit};
        auto r = run("shell.run", shell, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exitCode, row.exit);
        EXPECT_EQ(r->path, granted.string());
        EXPECT_EQ(r->output.value()["stopReason"], row.stop ? json::Value(row.code) : json::Value(nullptr));
        if (!row.code) {
            EXPECT_TRUE(r->success);
            EXPECT_FALSE(r->error);
            continue;
        }
        EXPECT_FALSE(r->success);
        EXPECT_EQ((*r->error)["code"], row.code);
        EXPECT_EQ((*r->error)["message"], row.message);
    }
}

TEST_F(Executor, SessionsScreenAndUnknownNames) {
    // The session's report as the registry gives it: a failed state, and a
    // stop reason or none.
    shell_sessions::SessionReport report;
    // The fake registry returns whatever `report` holds when the call is made.
    tools.shell.run_shell_session_operation =
        [&](App&, const std::string&, const std::string&, const std::string&, const shell_sessions::Input&,
            const std::string&,
            const shell_sessions::ShellToolOps&) -> Result<shell_sessions::SessionReport> { return report; };
    const auto failed = [&](std::optional<controlled_process::StopReason> reason) {
        report = {
            json::Value{{"status", "failed"},
                        {"stopReason", reason ? json::Value(std::string(controlled_process::stop_reason_text(*reason)))
                                              : json::Value(nullptr)}},
            shell_sessions::SessionStatus::failed, reason};
    };
    // A stop whose session ends failed and cancelled counts as a success, with stopped true.
    failed(controlled_process::StopReason::cancelled);
    auto stop = run("shell.session", json::Value{{"operation", "stop"}, {"sessionId", granted.string()}});
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->success);
    EXPECT_EQ(stop->output.value()["stopped"], true);
    // A read of a failed session with no stop reason is SHELL_SESSION_FAILED.
    failed(std::nullopt);
    auto read = run("shell.session", json::Value{{"operation", "read"}, {"sessionId", granted.string()}});
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->success);
    EXPECT_EQ((*read->error)["code"], "SHELL_SESSION_FAILED");

    // The capture's output holds only the image, and no path is set.
    tools.screen = []() -> Result<std::string> { return "data:image/png;base64,AA=="; };
    auto shot = run("screen.capture", json::Value::object(), true);
    ASSERT_TRUE(shot);
    EXPECT_EQ(json::dump(shot->output), R"({"image":"data:image/png;base64,AA=="})");
    EXPECT_FALSE(shot->path);
    EXPECT_EQ(run("app.unknown", json::Value::object()).error(), "软件工具输入无效");
    // No row (a build without the feature): an honest refusal, never a
    // made-up success.
    ToolTable bare;
    EXPECT_EQ(execute(*app, bare, ToolCall{"t", "c", "fs.read", json::Value{{"path", "/"}}}, false).error(),
              texts::kUnknownToolOrInput);
    EXPECT_EQ(execute(*app, bare, ToolCall{"t", "c", "screen.capture", json::Value::object()}, true).error(),
              texts::kUnknownToolOrInput);
}

TEST(ToolTable, RefusesASecondRowOfOneName) {
    ToolTable table;
    table.add(AgentTool{.name = "notes.read"});
    table.add(AgentTool{.name = "notes.*"});
    // Adding an exact name twice throws, and so does adding a wildcard name twice. The two
    // distinct names stay in the table.
    EXPECT_THROW(table.add(AgentTool{.name = "notes.read"}), std::logic_error);
    EXPECT_THROW(table.add(AgentTool{.name = "notes.*"}), std::logic_error);
    EXPECT_EQ(table.tools().size(), 2u);
}

// ---- Device information --------------------------------------------------

TEST(DeviceInfo, StableIdAndFixedMembers) {
    test::TempDir dir;
    test::TestApp app(dir.path());
    test::FakeTools tools;
    const fs::path file = dir / "tarvo-device-id.txt";
    // The id file does not exist before the first call, which creates it.
    EXPECT_FALSE(fs::exists(file));

    auto first = agent_device_info(app, *tools.table);
    ASSERT_TRUE(first);
    const std::string id = (*first)["deviceId"];
    EXPECT_TRUE(id.starts_with("tarvo-"));
    EXPECT_TRUE(is_valid_id(id));
    EXPECT_EQ(test::read_file(file), id);
    EXPECT_EQ((*agent_device_info(app, *tools.table))["deviceId"], id);
    const std::string platform(platform_name());
    EXPECT_EQ((*first)["platform"], platform);
    EXPECT_EQ((*first)["name"], computer_name() + " · VOZE Rizuzav");
    // Without the id and name, the remaining members must match this text exactly.
    json::Value fixed = *first;
    fixed.erase("deviceId");
    fixed.erase("name");
    EXPECT_EQ(
        json::dump(fixed),
        R"({"appAutomationVersion":1,"appVersion":"0.3.3","capabilities":["app.list","app.launch","app.inspect",)"
        R"("app.act","wms.query","miniapp.list","miniapp.invoke"],"localRuntimeVersion":1,"platform":")" +
            platform +
            R"(",)"
            R"("shellInputVersion":1,"shellPromptVersion":1,"shellSessionVersion":1,"subagentExecutionVersion":1})");
#ifdef _WIN32
    EXPECT_EQ(platform, "Windows");
#else
    EXPECT_EQ(platform, "Linux");
#endif

    // Ids that are valid once trimmed are answered trimmed, and the file is left as it was.
    const std::pair<std::string, std::string> kept[] = {{"hand-made:1\n", "hand-made:1"}, {"  x_y  ", "x_y"}};
    for (const auto& [content, expected] : kept) {
        test::write_file(file, content);
        EXPECT_EQ((*agent_device_info(app, *tools.table))["deviceId"], expected);
        EXPECT_EQ(test::read_file(file), content);
    }
    // Too long, empty, containing a space, or not UTF-8: each is replaced by a fresh prefixed id,
    // which is written back to the file.
    for (const std::string& bad : {std::string(181, 'a'), std::string(), std::string("a b"), std::string("\xFF\xFE")}) {
        test::write_file(file, bad);
        const std::string fresh = (*agent_device_info(app, *tools.table))["deviceId"];
        EXPECT_TRUE(fresh.starts_with("tarvo-")) << bad;
        EXPECT_EQ(test::read_file(file), fresh);
    }
}

}  // namespace
}  // namespace varn::agent_runtime
