// Names outside the ANSI code page, end to end: the program's data folder
// "用户数据", a granted folder "资料 文件夹" and a granted program "工具.exe"
// in it. Every save and every check below once went through narrow text and
// failed or answered "changed" for such names.
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/policy.hpp"
#include "applications/grants.hpp"
#include "applications/texts.hpp"
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/miniapp_gate.hpp"
#include "folder_access/open_rule.hpp"
#include "folder_access/paths.hpp"
#include "support/test_app.hpp"
#include "util/state_file.hpp"
#include "util/wide_text.hpp"
#include "windows/wide_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::utf8;
using testing::write_bytes;

// Each conversion is checked against the native wide string, so a round trip through narrow text
// would show as a mismatch; path_with_suffix appends to the whole file name, keeping ".json", with
// both an ASCII and a non-ASCII suffix.
TEST(WidePathText, CrossesBetweenUtf8AndWidePathsWithoutLoss) {
    const fs::path wide(L"C:\\用户数据\\账本.json");
    EXPECT_EQ(util::path_from_utf8("C:\\用户数据\\账本.json").native(), wide.native());
    EXPECT_EQ(util::path_to_utf8(wide), "C:\\用户数据\\账本.json");
    EXPECT_EQ(util::path_with_suffix(wide, ".tmp").native(), L"C:\\用户数据\\账本.json.tmp");
    EXPECT_EQ(util::path_with_suffix(wide, ".备份").native(), L"C:\\用户数据\\账本.json.备份");
    // A name the system allows but UTF-8 cannot spell: U+FFFD, never a throw.
    EXPECT_EQ(util::path_to_utf8(fs::path(std::wstring(L"a\xD800"))), "a\xEF\xBF\xBD");
    // Invalid UTF-8 names the file U+FFFD stands for.
    EXPECT_EQ(util::path_from_utf8("a\xFF").native(), L"a\xFFFD");
}

// Each test gets a fresh scratch folder holding a data folder and a folder to grant, both with
// non-ASCII names, and a TestApp whose data lives in the first.
class WidePathsTest : public ::testing::Test {
protected:
    // Both folders must exist before any test writes into them or offers one to a dialog.
    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(folder);
    }

    // Members initialise in declaration order: tmp must come first because data and folder are
    // built from its path, and app must follow data.
    testing::TempDir tmp{"varn-wide"};
    const fs::path data = tmp.path() / L"用户数据";
    const fs::path folder = tmp.path() / L"资料 文件夹";
    testing::TestApp app{data};
};

TEST_F(WidePathsTest, StateFilesAreReplacedAndSetAsideUnderTheirOwnNames) {
    const fs::path file = data / L"granted-folders.json";
    // A std::nullopt result is success; the second call replaces a file that already exists.
    EXPECT_EQ(util::replace_state_file(file, "[]"), std::nullopt);
    EXPECT_EQ(util::replace_state_file(file, "[\"x\"]"), std::nullopt);
    EXPECT_EQ(read_file(file), "[\"x\"]");
    // names_in returns the sorted listing, so a single name proves the replacement left no
    // temporary file behind.
    EXPECT_EQ(names_in(data), std::vector<std::wstring>{L"granted-folders.json"});  // no temporary left

    // Setting aside moves the file to a sibling named "<name>.corrupt-…" with its bytes unchanged.
    auto moved = util::set_aside_state_file(file);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent_path(), data);
    EXPECT_TRUE(moved->filename().native().starts_with(L"granted-folders.json.corrupt-")) << utf8(*moved);
    EXPECT_EQ(read_file(*moved), "[\"x\"]");
}

agent_runtime::NativeTaskStore one_task(const std::string& goal) {
    agent_runtime::NativeTaskStore store;
    agent_runtime::NativeTask& t = store["t1"];
    t.id = "t1";
    t.goal = goal;
    t.owner = "u1";
    t.status = agent_runtime::TaskStatus::running;
    t.updatedAt = 1;
    return store;
}

TEST_F(WidePathsTest, TheLedgerSavesKeepsItsPreviousCopyAndLoads) {
    auto ledger = agent_runtime::native_task_store_path(app);
    ASSERT_TRUE(ledger) << ledger.error();
    EXPECT_EQ(ledger->parent_path(), data);
    // Through the program's commit, as its first save after a start.
    for (const char* goal : {"第一次", "第二次"}) {
        agent_runtime::NativeTaskStore store = one_task(goal);
        ASSERT_TRUE(agent_runtime::commit_native_task_store(app, store, {}));
    }
    EXPECT_EQ(names_in(data),
              (std::vector<std::wstring>{L"tarvo-native-tasks-v1.json", L"tarvo-native-tasks-v1.json.previous"}));
    EXPECT_NE(read_file(data / L"tarvo-native-tasks-v1.json.previous").find("第一次"), std::string::npos);

    auto loaded = agent_runtime::read_native_task_store(*ledger);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded["t1"].goal, "第二次");
    // A task stored as running loads as blocked.
    EXPECT_EQ(agent_runtime::status_text(loaded["t1"].status), "blocked");  // recovered: it was running

    // A torn ledger is set aside and the previous copy loads.
    write_bytes(*ledger, "{\"t1\":");
    loaded = agent_runtime::read_native_task_store(*ledger);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded["t1"].goal, "第一次");
    EXPECT_FALSE(fs::exists(*ledger));
}

TEST_F(WidePathsTest, FolderGrantsSaveLoadAndGuardFilesWithChineseNames) {
    // The queued folder is what the fake folder dialog answers to choose_folder.
    app.dialogs_.folders.push_back(utf8(folder));
    std::optional<std::string> chosen;
    // The callback only records the choice; if it never runs, chosen stays empty and the assertion
    // below stops the test.
    folder_access::choose_folder(app, app.state(), [&](Result<std::optional<std::string>> r) {
        ASSERT_TRUE(r) << r.error();
        chosen = **r;
    });
    ASSERT_TRUE(chosen);
    // The grant is kept in the "\\?\" extended-length form, so later comparisons use chosen rather
    // than utf8(folder).
    EXPECT_TRUE(chosen->starts_with(R"(\\?\)")) << *chosen;
    EXPECT_TRUE(chosen->ends_with("\\资料 文件夹")) << *chosen;

    const auto loaded = folder_access::load_granted_folders(app);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], *chosen);

    const std::string note = utf8(folder / L"笔记 一.txt");
    ASSERT_TRUE(folder_access::write_text_file(note, "内容", app.state()));
    EXPECT_EQ(folder_access::read_text_file(note, app.state()), "内容");
    // The second write goes over an existing file, taking the replace path rather than the create
    // path.
    ASSERT_TRUE(folder_access::write_text_file(note, "新内容", app.state()));  // the replace
    EXPECT_EQ(read_file(folder / L"笔记 一.txt"), "新内容");
    auto listed = folder_access::list_directory(utf8(folder), app.state());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "笔记 一.txt");
    // Listed paths are built from the granted root's spelling, "\\?\" prefix included.
    EXPECT_EQ((*listed)[0].path, folder_access::join_path(*chosen, "笔记 一.txt"));
    // The data folder lies outside every grant; nothing in this test writes the ledger, so the
    // error carries the system's file-not-found text after "无法访问：".
    EXPECT_EQ(folder_access::authorize_path(folder_access::granted_folders(app.state()),
                                            utf8(data / L"tarvo-native-tasks-v1.json")),
              std::unexpected(std::string("无法访问：") + util::windows_error_text(ERROR_FILE_NOT_FOUND)));
}

TEST_F(WidePathsTest, AGrantedProgramUnderAChinesePathIsRecognisedUnchanged) {
    // A real executable is needed because the grant is verified against the program's contents;
    // its name mixes ASCII and Chinese.
    const fs::path tool = testing::copy_system_program(L"ping.exe", folder / L"Tool工具.exe");
    app.dialogs_.programs.push_back(utf8(tool));
    // The queued answer settles the question choose_application asks; the later "no" yields a
    // grant whose "control" is false.
    app.dialogs_.answers.push_back(Dialogs::Choice::yes);
    auto granted = applications::choose_application(app, "用户一", "main");
    ASSERT_TRUE(granted) << granted.error();
    const std::string path = (*granted)["path"];
    EXPECT_TRUE(path.ends_with("\\资料 文件夹\\Tool工具.exe")) << path;
    // The name is the file name without ".exe".
    EXPECT_EQ((*granted)["name"], "Tool工具");
    const std::string id = (*granted)["id"];

    // Saved, loaded, and verified against the program as it is now.
    auto listed = applications::list_app_grants(app, "用户一", "main");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["path"], path);
    auto verified = applications::find_verified_grant(app, "用户一", id, true);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->path, path);

    // A grant stored under another spelling of the same path (as a grant
    // made before the file was renamed in letter case would be) is the same
    // program: choosing it again replaces that grant instead of adding one.
    applications::Grant older = *verified;
    // An id of 64 'a' characters differs from the real one, so a match below can only come from
    // the path.
    older.id = std::string(64, 'a');
    // Only ASCII letters are upper-cased; the UTF-8 bytes of the Chinese characters are all 0x80
    // or above and stay as they are.
    for (char& c : older.path) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    ASSERT_NE(older.path, path);
    // Saving replaces the account's whole grant list with the one re-spelled grant.
    ASSERT_TRUE(applications::save_app_grants(app, "用户一", {older}));
    app.dialogs_.programs.push_back(utf8(tool));
    app.dialogs_.answers.push_back(Dialogs::Choice::no);
    auto again = applications::choose_application(app, "用户一", "main");
    ASSERT_TRUE(again) << again.error();
    listed = applications::list_app_grants(app, "用户一", "main");
    ASSERT_TRUE(listed);
    // One grant, carrying the current spelling, shows the re-spelled grant was replaced, not added
    // to.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["path"], path);
    EXPECT_EQ((*listed)[0]["control"], false);

    // Overwriting the copied program's bytes makes verification of the same grant fail.
    write_bytes(tool, "MZ changed");
    EXPECT_EQ(applications::find_verified_grant(app, "用户一", (*listed)[0]["id"].get<std::string>(), false).error(),
              applications::kProgramChanged);
}

// "资料 文件夹2" starts with the same text as the root but is another folder, so it must be refused;
// matching by path component is what tells them apart.
TEST_F(WidePathsTest, MiniAppRootsCompareWindowsPathsByComponent) {
    fs::create_directories(tmp.path() / L"资料 文件夹2");
    write_bytes(folder / L"在内.txt", "x");
    const std::vector<std::string> roots = {utf8(folder)};
    struct Case {
        std::string path;
        std::optional<std::string> error;
    } cases[] = {
        {utf8(folder / L"在内.txt"), std::nullopt},
        {utf8(folder / L"新文件.txt"), std::nullopt},  // through its existing parent
        {utf8(folder) + "/新文件.txt", std::nullopt},  // the other separator
        {utf8(folder), std::nullopt},
        {utf8(tmp.path() / L"资料 文件夹2" / L"x.txt"), "此路径不在小应用授权文件夹内"},
        {utf8(folder / L"没有" / L"x.txt"), "文件路径不可用"},
        {"C:\\", "此路径不在小应用授权文件夹内"},  // the drive itself exists
        {"", "文件路径无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = folder_access::ensure_path_in_granted_roots(c.path, roots);
        // The error text must match exactly, since each refusal has its own message.
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

// The file extension is taken from the last component, which ends at either "\" or "/": the ".txt"
// in "docs.txt\setup" belongs to a folder and does not count, a bare ".txt" name asks, and
// "report.PDF" shows that upper case does not ask.
TEST(WindowsOpenPolicy, TheLastComponentEndsAtEitherSeparator) {
    struct Case {
        const char* path;
        bool ask;
    } cases[] = {
        {R"(C:\docs\report.PDF)", false}, {R"(C:\docs.v2\notes.markdown)", false}, {R"(C:\docs\.txt)", true},
        {R"(C:\docs\setup.exe)", true},   {R"(C:\docs.txt\setup)", true},          {"C:/docs/a.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_access::needs_open_confirmation(c.path), c.ask) << c.path;
}

}  // namespace
}  // namespace varn
