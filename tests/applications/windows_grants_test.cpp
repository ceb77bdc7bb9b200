// Application grants on Windows: the .exe rule, the extended-length path of
// the chosen program, and the hash that must still match.
#include "applications/grants.hpp"
#include "applications/test_app.hpp"
#include "applications/texts.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace varn::applications {
namespace {

namespace fs = std::filesystem;

// Full path of a program in the Windows system folder, used as a real PE file to copy under test
// names.
fs::path system_program(const wchar_t* name) {
    wchar_t system[MAX_PATH];
    ::GetSystemDirectoryW(system, MAX_PATH);
    return fs::path(system) / name;
}

// The extension must be .exe, in any letter case. Command interpreters such as cmd, PowerShell and
// wscript are refused whatever their case. A folder named like an exe, or a file that does not
// exist, is not grantable.
TEST(WindowsAppGrants, OnlyExeProgramsThatAreNoInterpreter) {
    testing::TempDir dir;
    const fs::path ping = system_program(L"ping.exe");
    struct Case {
        const char* name;
        bool grantable;
    } cases[] = {
        {"Upper.EXE", true}, {"tool.exe", true},        {"tool.exe.txt", false}, {"tool", false},
        {"CMD.exe", false},  {"PowerShell.exe", false}, {"wscript.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is a copy of the same ping.exe, so only the file name decides the result.
        testing::copy_program(ping, dir.path() / c.name);
        EXPECT_EQ(is_grantable_program(dir.path() / c.name), c.grantable);
    }
    fs::create_directory(dir.path() / "folder.exe");
    EXPECT_FALSE(is_grantable_program(dir.path() / "folder.exe"));
    EXPECT_FALSE(is_grantable_program(dir.path() / "missing.exe"));
}

TEST(WindowsAppGrants, AChosenProgramIsGrantedByItsFinalPathAndHash) {
    testing::TempDir dir;
    testing::TestApp app(dir.path() / "data");
    const fs::path tool = testing::copy_program(system_program(L"ping.exe"), dir.path() / "Tool.exe");
    app.dialogs_.programs.push_back(tool.string());
    app.dialogs_.answers.push_back(Dialogs::Choice::yes);
    auto granted = choose_application(app, "owner-1", "main");
    ASSERT_TRUE(granted) << granted.error();
    const std::string path = (*granted)["path"];
    EXPECT_TRUE(path.starts_with(R"(\\?\)")) << path;
    EXPECT_TRUE(path.ends_with(R"(\Tool.exe)")) << path;
    EXPECT_EQ((*granted)["name"], "Tool");
    const std::string sha = (*granted)["sha256"];
    EXPECT_EQ(sha, *hash_file_sha256(tool));
    // The id is the SHA-256 hex of "owner:path:sha", so the same program chosen by another owner
    // or with other contents gets a different id.
    EXPECT_EQ((*granted)["id"], util::sha256_hex("owner-1:" + path + ":" + sha));
    EXPECT_NE(app.dialogs_.last_message.find(path), std::string::npos);

    const std::string id = (*granted)["id"];
    ASSERT_TRUE(find_verified_grant(app, "owner-1", id, true));
    // New contents change the hash, and the grant then fails to verify.
    testing::write_file(tool, "MZ changed");
    EXPECT_EQ(find_verified_grant(app, "owner-1", id, true).error(), kProgramChanged);

    // Only a program is queued here, with no dialog answer, and a copy of cmd.exe is refused as
    // not a program.
    app.dialogs_.programs.push_back(testing::copy_program(system_program(L"cmd.exe"), dir.path() / "cmd.exe").string());
    EXPECT_EQ(choose_application(app, "owner-1", "main").error(), kNotAProgram);
}

}  // namespace
}  // namespace varn::applications
