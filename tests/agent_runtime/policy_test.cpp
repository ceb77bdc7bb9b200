/*
 * Table tests for evaluate_tool_policy. Each row sets what the single task "t" remembers of
 * earlier calls, judges one tool call, and compares the verdict text with "allow", "ask" or an
 * exact refusal message. The fixture builds a temporary data folder and grants one folder holding
 * files with assorted extensions and a symlink named like a document, while another folder stays
 * ungranted. remember() must run before judge(), because it replaces task "t" in the app's task
 * map, which the policy reads. A second test spoils the task map to show which tools still decide
 * without it.
 */
#include "agent_runtime/policy.hpp"
#include "agent_runtime/texts.hpp"
#include "applications/texts.hpp"
#include "folder_access/texts.hpp"
#include "shell_sessions/texts.hpp"
#include "wms/texts.hpp"
#include "support.hpp"
#include "support/verdict_text.hpp"

#include <gtest/gtest.h>

namespace varn::agent_runtime {
namespace {

using test::parse_ok;
using test::write_file;
namespace fs = std::filesystem;

// Each value other than none stands for one earlier call stored in task "t".
enum class Memory { none, app_act_denied, sub_denied, session_denied, wms_failed, wms_running };

struct PolicyTest : ::testing::Test {
    test::TempDir dir;
    test::TestApp app{dir / "data"};
    test::FakeTools tools;
    // Only granted is passed to app.grant, so paths under outside test the refusals.
    fs::path granted = dir / "granted";
    fs::path outside = dir / "outside";

    void SetUp() override {
        fs::create_directories(granted / "folder");
        fs::create_directories(outside);
        // The names cover an upper-case extension, a long one, a double one, a program, no
        // extension, a name that is only an extension, and a file that already exists for the
        // overwrite rows.
        for (const char* f :
             {"report.PDF", "notes.markdown", "archive.tar.gz", "setup.exe", "noext", ".txt", "old.txt"})
            write_file(granted / f, "x");
        write_file(outside / "secret.txt", "x");
        // Named like a document, opens a program.
        fs::create_symlink(granted / "setup.exe", granted / "doc.pdf");
        // Granted only after the files and the symlink exist.
        app.grant(granted);
    }

    void remember(Memory memory) {
        // The lock stays held while the task is built and stored.
        auto tasks = agent_runtime::native_task_store(app.state()).lock();
        // Owner "o" matches the owner that judge passes to the policy.
        NativeTask t{"t", "g", "o", TaskStatus::running, std::nullopt, {}, std::nullopt, 1};
        // add records one prior call: decision is the earlier approval, success (when given)
        // creates a result with that outcome, and running marks the call as still executing.
        auto add = [&](std::string callId, std::string name, std::optional<bool> decision,
                       std::optional<bool> success = std::nullopt, bool running = false) {
            SavedCall c;
            c.request = ToolCall{"t", callId, name, json::Value::object()};
            c.decision = decision;
            c.running = running;
            if (success) {
                c.result = new_tool_result(c.request);
                c.result->success = *success;
            }
            t.calls[callId] = c;
        };
        // t is filled here and then replaces task "t" as a whole, so calls from a previous row
        // never carry over.
        switch (memory) {
            case Memory::none:
                break;
            case Memory::app_act_denied:
                add("c0", "app.act", false);
                break;
            case Memory::sub_denied:
                add("sub-0", "fs.read", false);
                break;
            case Memory::session_denied:
                add("c0", "shell.session", false);
                break;
            case Memory::wms_failed:
                add("c0", "wms.query", std::nullopt, false);
                break;
            case Memory::wms_running:
                add("c0", "wms.query", true, std::nullopt, true);
                break;
        }
        (**tasks)["t"] = t;
    }

    // The input is first read through the tool table, then judged for owner "o"; verdict_text
    // turns the verdict into the string the rows compare.
    std::string judge(std::string callId, std::string name, json::Value input, std::string task = "t") {
        const ToolCall call{task, callId, name, input};
        return varn::testing::verdict_text(
            evaluate_tool_policy(call, tools.table->read_input(call), app, "o", *tools.table));
    }
    // path and write build the inputs the file tools take; write adds fixed content.
    json::Value path(const fs::path& p) { return json::Value{{"path", p.string()}}; }
    json::Value write(const fs::path& p) { return json::Value{{"path", p.string()}, {"content", "c"}}; }
};

TEST_F(PolicyTest, TiersForAgentsAndSubagents) {
    const json::Value shell = {{"program", "ls"}, {"cwd", granted.string()}};
    const json::Value wms = parse_ok(R"({"mode":"tracking","numbers":["A1"]})");
    const json::Value act = parse_ok(R"({"appId":"a","observationId":"o","elementId":0,"action":"invoke"})");
    // Refusal text expected for a path outside the granted folder.
    const std::string not_granted = "这个路径没有被 VOZE Rizuzav 授权。";
    // The two subagent refusals: one for tools a subagent may not use, one for opening anything
    // but an ordinary document.
    const std::string sub_refused(texts::kSubagentToolRefused);
    const std::string docs_only(folder_access::kSubagentOrdinaryDocumentsOnly);
    // One case: the memory to set up, the call to judge, and the exact verdict text expected.
    struct Row {
        Memory memory;
        std::string callId, name;
        json::Value input;
        std::string expected;
    };
    // The rows show that the agent opens ordinary documents and folders directly, while a subagent
    // is asked for these and refused for programs, including the symlink whose target is a
    // program. A new file is written directly by the agent, while an existing one is asked about.
    const std::vector<Row> rows = {
        {Memory::none, "c", "fs.read", path(granted / "report.PDF"), "allow"},
        {Memory::none, "sub-1", "fs.read", path(granted / "report.PDF"), "allow"},
        {Memory::none, "c", "fs.list", path(granted), "allow"},
        {Memory::none, "c", "fs.read", path(outside / "secret.txt"), not_granted},
        {Memory::none, "c", "fs.read", json::Value{{"Path", "x"}}, "unknown field `Path`, expected `path`"},
        // Opening: ordinary documents and folders for the agent.
        {Memory::none, "c", "file.open", path(granted / "report.PDF"), "allow"},
        {Memory::none, "c", "file.open", path(granted / "notes.markdown"), "allow"},
        {Memory::none, "c", "file.open", path(granted / "folder"), "allow"},
        {Memory::none, "c", "file.open", path(granted / "archive.tar.gz"), "ask"},
        {Memory::none, "c", "file.open", path(granted / "setup.exe"), "ask"},
        {Memory::none, "c", "file.open", path(granted / "noext"), "ask"},
        {Memory::none, "c", "file.open", path(granted / ".txt"), "ask"},
        {Memory::none, "c", "file.open", path(granted / "doc.pdf"), "ask"},  // judged by its target
        {Memory::none, "sub-1", "file.open", path(granted / "folder"), "ask"},
        {Memory::none, "sub-1", "file.open", path(granted / "report.PDF"), "ask"},
        {Memory::none, "sub-1", "file.open", path(granted / "setup.exe"), docs_only},
        {Memory::none, "sub-1", "file.open", path(granted / "doc.pdf"), docs_only},
        // Writing.
        {Memory::none, "c", "fs.write", write(granted / "new.txt"), "allow"},
        {Memory::none, "sub-1", "fs.write", write(granted / "new.txt"), "ask"},
        {Memory::none, "c", "fs.write", write(granted / "old.txt"), "ask"},
        {Memory::none, "sub-1", "fs.write", write(granted / "old.txt"), "ask"},
        {Memory::none, "c", "fs.write", write(outside / "new.txt"), "目标文件夹没有被 VOZE Rizuzav 授权。"},
        // Commands: "sub-" exactly is a subagent; "Sub-x" and "sub" are not.
        {Memory::none, "c", "shell.run", shell, "ask"},
        {Memory::none, "Sub-x", "shell.run", shell, "ask"},
        {Memory::none, "sub", "shell.run", shell, "ask"},
        {Memory::none, "sub-", "shell.run", shell, sub_refused},
        {Memory::none, "c", "shell.run", json::Value{{"program", "ls"}, {"cwd", outside.string()}}, not_granted},
        {Memory::none, "c", "shell.session",
         json::Value{{"operation", "start"}, {"program", "x"}, {"cwd", granted.string()}, {"timeoutMs", 5000}}, "ask"},
        {Memory::none, "c", "shell.session", json::Value{{"operation", "read"}, {"sessionId", granted.string()}},
         "allow"},
        {Memory::none, "c", "shell.session", json::Value{{"operation", "read"}, {"sessionId", outside.string()}},
         not_granted},
        {Memory::session_denied, "c", "shell.session",
         json::Value{{"operation", "stop"}, {"sessionId", granted.string()}}, "allow"},
        {Memory::session_denied, "c", "shell.session",
         json::Value{{"operation", "write"}, {"sessionId", granted.string()}, {"text", "x"}},
         std::string(shell_sessions::kSessionOperationRefused)},
        {Memory::session_denied, "c", "shell.session",
         json::Value{{"operation", "start"}, {"program", "x"}, {"cwd", granted.string()}, {"timeoutMs", 5000}},
         std::string(shell_sessions::kSessionOperationRefused)},
        {Memory::none, "sub-1", "shell.session", json::Value{{"operation", "read"}, {"sessionId", granted.string()}},
         sub_refused},
        // Screen, WMS.
        {Memory::none, "c", "screen.capture", json::Value::object(), "ask"},
        {Memory::none, "c", "screen.capture", nullptr, std::string(texts::kUnknownToolOrInput)},
        {Memory::none, "c", "screen.capture", json::Value{{"x", 1}}, std::string(texts::kUnknownToolOrInput)},
        {Memory::none, "sub-1", "screen.capture", json::Value::object(), sub_refused},
        {Memory::none, "c", "wms.query", wms, "ask"},
        {Memory::none, "c", "wms.query", nullptr, "WMS 查询参数无效"},
        {Memory::wms_failed, "c", "wms.query", wms, std::string(wms::kWmsRefused)},
        {Memory::wms_running, "c", "wms.query", wms, "ask"},
        {Memory::none, "sub-1", "wms.query", wms, sub_refused},
        // Applications.
        {Memory::none, "c", "app.list", json::Value::object(), "allow"},
        {Memory::none, "sub-1", "app.inspect", json::Value{{"appId", "a"}}, "allow"},
        {Memory::none, "c", "app.act", act, "ask"},
        {Memory::app_act_denied, "c", "app.act", nullptr, std::string(applications::kAppOperationRefused)},
        {Memory::app_act_denied, "c", "app.launch", json::Value{{"appId", "a"}}, "ask"},
        {Memory::none, "sub-1", "app.act", json::Value{{"appId", "a"}}, sub_refused},
        {Memory::none, "sub-1", "app.launch", json::Value{{"appId", "a"}}, "ask"},
        {Memory::none, "c", "app.other", json::Value::object(), "软件工具输入无效"},
        {Memory::none, "c", "nope", json::Value::object(), std::string(texts::kUnknownToolOrInput)},
        {Memory::none, "sub-1", "nope", json::Value::object(), sub_refused},
        // Delegation memory: any refused subagent call blocks a subagent's write, open and launch.
        {Memory::sub_denied, "sub-2", "fs.write", write(granted / "new.txt"), std::string(texts::kDelegationRefused)},
        {Memory::sub_denied, "sub-2", "file.open", path(granted / "report.PDF"),
         std::string(texts::kDelegationRefused)},
        {Memory::sub_denied, "sub-2", "app.launch", nullptr, std::string(texts::kDelegationRefused)},
        {Memory::sub_denied, "sub-2", "fs.read", path(granted / "report.PDF"), "allow"},
        {Memory::sub_denied, "c", "fs.write", write(granted / "new.txt"), "allow"},
    };
    // remember runs for every row, so the task's memory matches the row before the call is judged.
    for (const auto& row : rows) {
        remember(row.memory);
        EXPECT_EQ(judge(row.callId, row.name, row.input), row.expected)
            << row.callId << " " << row.name << " " << json::dump(row.input);
    }
    // A missing path cannot be canonicalised; a new file needs only its parent.
    EXPECT_TRUE(judge("c", "fs.read", path(granted / "missing.txt")).starts_with("无法访问："));
    // No such task: the memories refuse nothing.
    remember(Memory::wms_failed);
    // Task "other" does not exist, so the failed WMS call remembered in "t" refuses nothing here.
    EXPECT_EQ(judge("c", "wms.query", wms, "other"), "ask");
}

// After poisoning, fs.read is still allowed because its verdict reads no memory, while wms.query,
// whose verdict depends on earlier WMS calls, answers with kTasksUnavailable.
TEST_F(PolicyTest, UnusableTaskMapRefusesOnlyWhereAMemoryIsRead) {
    remember(Memory::none);
    agent_runtime::native_task_store(app.state()).poison_for_test();
    EXPECT_EQ(judge("c", "fs.read", path(granted / "report.PDF")), "allow");
    EXPECT_EQ(judge("c", "wms.query", parse_ok(R"({"mode":"tracking","numbers":["A1"]})")),
              std::string(texts::kTasksUnavailable));
}

}  // namespace
}  // namespace varn::agent_runtime
