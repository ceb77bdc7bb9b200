#include "miniapps/miniapp_tools.hpp"

#include "agent_runtime/commands.hpp"
#include "agent_runtime/texts.hpp"
#include "applications/miniapp_gate.hpp"
#include "applications/texts.hpp"
#include "folder_access/texts.hpp"
#include "miniapps/texts.hpp"
#include "agent_runtime/support.hpp"
#include "support/record_text.hpp"

#include <gtest/gtest.h>

namespace varn::miniapps {
namespace {

namespace fs = std::filesystem;
namespace texts = agent_runtime::texts;
using agent_runtime::test::parse_ok;

struct MiniappTest : ::testing::Test {
    agent_runtime::test::TempDir dir;
    agent_runtime::test::TestApp app{dir / "data"};
    agent_runtime::test::FakeTools tools;
    fs::path root = dir.path() / "g" / "a";
    fs::path sibling = dir.path() / "g" / "ab";

    void SetUp() override {
        fs::create_directories(root / "sub");
        fs::create_directories(sibling);
        agent_runtime::test::write_file(root / "sub" / "f.txt", "x");
        agent_runtime::test::write_file(sibling / "x.txt", "x");
        fs::create_symlink(sibling / "x.txt", root / "link.txt");
        app.grant(dir / "g");
        ASSERT_TRUE(agent_runtime::agent_task_begin("t", "g", "o", app, app.state()));
    }

    Result<std::string> call(std::string name, json::Value input, std::vector<std::string> folders,
                             std::vector<std::string> applications = {}, std::string callId = "c",
                             std::string window = "main", std::string owner = "o") {
        auto r = miniapp_execute_tool(ToolCall{"t", callId, name, input}, owner, folders, applications, window, app,
                                      *tools.table);
        if (!r) return std::unexpected(r.error());
        return r->text;
    }
    json::Value path(const fs::path& p) { return json::Value{{"path", p.string()}}; }
};

TEST_F(MiniappTest, GateRefusalsLeaveTheLedgerUntouched) {
    const std::string before = app.ledger_bytes();
    const std::vector<std::string> folders{root.string()};
    struct Row {
        std::string name;
        json::Value input;
        std::vector<std::string> folders, applications;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"shell.run",
         json::Value{{"program", "x"}, {"cwd", root.string()}},
         folders,
         {},
         std::string(kMiniappToolUnsupported)},
        {"shell.session", json::Value::object(), folders, {}, std::string(kMiniappToolUnsupported)},
        {"screen.capture", json::Value::object(), folders, {}, std::string(kMiniappToolUnsupported)},
        {"nope", json::Value::object(), folders, {}, std::string(kMiniappToolUnsupported)},
        {"fs.read", json::Value::object(), folders, {}, std::string(folder_access::kMissingFilePath)},
        {"fs.read", json::Value{{"path", 5}}, folders, {}, std::string(folder_access::kMissingFilePath)},
        {"fs.read", json::Value::array({root.string()}), folders, {}, std::string(folder_access::kMissingFilePath)},
        // The gate takes the path from the tool's own reading: an input that
        // is no PathInput has none, wherever its "path" points.
        {"fs.read",
         json::Value{{"path", (root / "sub" / "f.txt").string()}, {"zz", 1}},
         folders,
         {},
         std::string(folder_access::kMissingFilePath)},
        {"fs.read", path(sibling / "x.txt"), folders, {}, std::string(folder_access::kPathOutsideMiniappRoots)},
        {"fs.read", path(root / "link.txt"), folders, {}, std::string(folder_access::kPathOutsideMiniappRoots)},
        {"fs.read",
         path(root / "sub" / "f.txt"),
         {dir / "missing"},
         {},
         std::string(folder_access::kPathOutsideMiniappRoots)},
        {"fs.read", path(root / "sub" / "f.txt"), {}, {}, std::string(folder_access::kPathOutsideMiniappRoots)},
        {"fs.read", path(root / "nodir" / "f.txt"), folders, {}, std::string(folder_access::kFilePathUnavailable)},
        {"fs.read", json::Value{{"path", ""}}, folders, {}, std::string(folder_access::kFilePathInvalid)},
        {"fs.read", path(dir / "data"), {dir.path().string()}, {}, "这个路径没有被 VOZE Rizuzav 授权。"},
        {"app.act", json::Value{{"appId", 1}}, folders, {"a"}, std::string(applications::kMissingAppId)},
        {"app.launch", json::Value::object(), folders, {"a"}, std::string(applications::kMissingAppId)},
        {"app.inspect",
         json::Value{{"appId", "b"}},
         folders,
         {"a"},
         std::string(applications::kAppNotGrantedToMiniapp)},
        {"app.launch", json::Value{{"appId", "a"}}, folders, {}, std::string(applications::kAppNotGrantedToMiniapp)},
        {"wms.query", json::Value{{"mode", 1}}, folders, {}, "WMS 查询参数无效"},
    };
    for (const auto& row : rows) {
        auto r = call(row.name, row.input, row.folders, row.applications);
        ASSERT_FALSE(r) << row.name << " " << json::dump(row.input) << " -> " << *r;
        EXPECT_EQ(r.error(), row.expected) << row.name << " " << json::dump(row.input);
    }
    EXPECT_EQ(call("fs.read", path(root), folders, {}, "c", "zorlet").error(), kMiniappMainWindowOnly);
    EXPECT_EQ(app.ledger_bytes(), before);
}

TEST_F(MiniappTest, PassingCallsTakeTheAgentSteps) {
    const std::vector<std::string> folders{root.string()};
    auto read = call("fs.read", path(root / "sub" / "f.txt"), folders);
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE(read->find(R"("success":true,"output":{"content":"x"})"), std::string::npos);
    // A new file passes through its existing parent; overwriting asks as for the agent.
    auto fresh =
        call("fs.write", json::Value{{"path", (root / "new.txt").string()}, {"content", "n"}}, folders, {}, "w1");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->find(R"("success":true)"), std::string::npos);
    auto over =
        call("fs.write", json::Value{{"path", (root / "new.txt").string()}, {"content", "m"}}, folders, {}, "w2");
    ASSERT_TRUE(over);
    EXPECT_NE(over->find("APPROVAL_REQUIRED"), std::string::npos);
    // The identifiers come after the gate, the owner after that.
    EXPECT_NE(call("fs.read", path(root / "sub" / "f.txt"), folders, {}, "bad id")->find("INVALID_TOOL_CALL"),
              std::string::npos);
    EXPECT_EQ(call("shell.run", json::Value::object(), folders, {}, "bad id").error(), kMiniappToolUnsupported);
    EXPECT_EQ(call("fs.read", path(root / "sub" / "f.txt"), folders, {}, "c9", "main", "x").error(),
              texts::kTaskIdentityMismatch);
}

TEST_F(MiniappTest, AppListAnswerIsNarrowedButTheLedgerKeepsAll) {
    // The list as app.list makes it: an entry per granted application, with
    // its "appId" (and, for one it may control, its windows).
    tools.app_list_output =
        parse_ok(R"({"applications":[)"
                 R"({"appId":"a","canControl":false,"executable":"/opt/a/a","name":"A","sha256":"aa"},)"
                 R"({"appId":"b","canControl":false,"executable":"/opt/b/b","name":"B","sha256":"bb"},)"
                 R"({"appId":"c","canControl":true,"executable":"/opt/c/c","name":"C","sha256":"cc","windows":[]}]})");
    auto narrowed = call("app.list", json::Value::object(), {}, {"a", "c"});
    ASSERT_TRUE(narrowed) << narrowed.error();
    auto r = testing::tool_result_from_json_text(*narrowed);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::dump(r->output),
              R"({"applications":[)"
              R"({"appId":"a","canControl":false,"executable":"/opt/a/a","name":"A","sha256":"aa"},)"
              R"({"appId":"c","canControl":true,"executable":"/opt/c/c","name":"C","sha256":"cc","windows":[]}]})");
    const json::Value stored =
        (*agent_runtime::native_task_store(app.state()).lock())->at("t").calls.at("c").result->output;
    EXPECT_EQ(stored["applications"].size(), 3u);
    // Sent again: the stored full list, filtered again.
    auto empty = call("app.list", json::Value::object(), {}, {});
    EXPECT_NE(empty->find(R"({"applications":[]})"), std::string::npos);
}

}  // namespace
}  // namespace varn::miniapps
