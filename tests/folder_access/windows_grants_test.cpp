// Folder grants on Windows: paths in the extended-length form the final path
// query gives, compared component by component (prefix, root, names).
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "folder_access/test_support.hpp"
#include "util/wide_text.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace varn::folder_access {
namespace {

TEST(WindowsPaths, ComponentsKeepThePrefixApart) {
    // Each case asks whether path lies at or under base.
    struct Case {
        const char* path;
        const char* base;
        bool inside;
    } cases[] = {
        {R"(\\?\C:\Data\a.txt)", R"(\\?\C:\Data)", true},
        {R"(\\?\C:\Data)", R"(\\?\C:\Data)", true},
        {R"(\\?\C:\Data\)", R"(\\?\C:\Data)", true},
        {R"(\\?\C:\Data2\a.txt)", R"(\\?\C:\Data)", false},
        {R"(C:\Data\a.txt)", R"(\\?\C:\Data)", false},  // a plain drive path is another path
        {R"(\\?\C:\Data)", R"(C:\Data)", false},
        {R"(C:/Data/a.txt)", R"(C:\Data)", true},           // both separators outside the verbatim form
        {R"(\\?\C:\Data/a.txt)", R"(\\?\C:\Data)", false},  // "Data/a.txt" is one name there
        {R"(\\?\C:\Data/a.txt)", R"(\\?\C:\Data/a.txt)", true},
        {R"(\\?\UNC\server\share\a)", R"(\\?\UNC\server\share)", true},
        {R"(\\?\UNC\server\other\a)", R"(\\?\UNC\server\share)", false},
        {R"(\\server\share\a)", R"(\\?\UNC\server\share)", false},
        {R"(\\?\D:\Data\a)", R"(\\?\C:\Data)", false},
        {R"(\\?\C:\)", R"(\\?\C:\Data)", false},
    };
    // SCOPED_TRACE names the failing path and base in the failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.base);
        EXPECT_EQ(path_starts_with(c.path, c.base), c.inside);
    }
    // relative_below gives the part below base joined with forward slashes. It gives nullopt when
    // the path, taken literally, climbs out with "..".
    EXPECT_EQ(relative_below(R"(\\?\C:\Data\in\a.txt)", R"(\\?\C:\Data)"), "in/a.txt");
    // Outside the verbatim form, "." and a trailing separator drop out and either separator is
    // accepted, so these two spellings name one path.
    EXPECT_TRUE(same_path(R"(C:\Data\.\x\)", "C:/Data/x"));
    EXPECT_FALSE(same_path(R"(\\?\C:\Data\.\x)", R"(\\?\C:\Data\x)"));  // "." stays in the verbatim form
    EXPECT_EQ(relative_below(R"(\\?\C:\Data\..\Other)", R"(\\?\C:\Data)"), std::nullopt);
}

// parent_path gives nullopt for a root. The parent of a folder directly below a drive or share is
// that root, with its trailing backslash. A bare name has an empty parent.
TEST(WindowsPaths, ParentsNamesAndJoins) {
    EXPECT_EQ(parent_path(R"(\\?\C:\Data\a.txt)"), R"(\\?\C:\Data)");
    EXPECT_EQ(parent_path(R"(\\?\C:\Data)"), R"(\\?\C:\)");
    EXPECT_EQ(parent_path(R"(\\?\C:\)"), std::nullopt);
    EXPECT_EQ(parent_path(R"(\\?\UNC\server\share\a)"), R"(\\?\UNC\server\share\)");
    EXPECT_EQ(parent_path("a.txt"), "");
    EXPECT_EQ(file_name(R"(\\?\C:\Data\a.txt)"), "a.txt");
    // file_name has no answer for a ".." ending or for a root.
    EXPECT_EQ(file_name(R"(C:\Data\..)"), std::nullopt);
    EXPECT_EQ(file_name(R"(\\?\C:\)"), std::nullopt);
    EXPECT_EQ(join_path(R"(\\?\C:\Data)", "a.txt"), R"(\\?\C:\Data\a.txt)");
    // Joining onto a root that already ends in a backslash adds no second one.
    EXPECT_EQ(join_path(R"(\\?\C:\)", "a.txt"), R"(\\?\C:\a.txt)");
}

// data\ is granted; data2\ (a common prefix) and outside\ are not.
class WindowsGuardTest : public ::testing::Test {
protected:
    // The grant holds the canonical, extended-length form of data, so the tests below compare
    // against what canonicalize gives.
    void SetUp() override {
        testing::make_dir(tmp / "data/inner");
        testing::make_dir(tmp / "data2");
        testing::make_dir(tmp / "outside");
        testing::write_file(tmp / "data/inner/file.txt", "x");
        testing::write_file(tmp / "outside/secret.txt", "secret");
        auto canonical = canonicalize(tmp / "data");
        ASSERT_TRUE(canonical) << canonical.error();
        data = *canonical;
        // The grant list is changed through the locked handle, which is held until the end of
        // SetUp.
        auto grants = folder_access::granted_folders(app.state()).lock();
        (*grants)->push_back(data);
    }

    testing::TempDir tmp;
    testing::TestApp app{tmp.path() / "appdata"};
    // Members are built in declaration order, so tmp and app exist before grants binds to the
    // app's list. data is filled in later by SetUp.
    GrantList& grants = folder_access::granted_folders(app.state());
    std::string data;
};

TEST_F(WindowsGuardTest, CanonicalPathsAreExtendedLength) {
    EXPECT_TRUE(data.starts_with(R"(\\?\)")) << data;
    EXPECT_TRUE(data.ends_with(R"(\data)")) << data;
    // Another spelling of the same folder: forward slashes, "." and "..".
    EXPECT_EQ(canonicalize(tmp / "data2/../data/./"), data);
    // The system's own message for ERROR_FILE_NOT_FOUND, then its number.
    EXPECT_TRUE(canonicalize(tmp / "missing").error().ends_with(" (os error 2)"));
    // The three-character string holds a NUL in the middle; it is refused with kNulInPath rather
    // than cut short at the NUL.
    EXPECT_EQ(canonicalize(std::string("a\0b", 3)).error(), kNulInPath);
}

TEST_F(WindowsGuardTest, AuthorizeAndWriteTargetsStayInsideTheGrant) {
    const std::string inner = join_path(join_path(data, "inner"), "file.txt");
    // authorize_path resolves ".." spellings before checking and returns the canonical path. data2
    // shares a prefix with data but is not granted. A missing file cannot be resolved, so its
    // error starts with kCannotAccessPrefix.
    EXPECT_EQ(authorize_path(grants, tmp / "data/inner/file.txt"), inner);
    EXPECT_EQ(authorize_path(grants, tmp / "data/inner/../inner/file.txt"), inner);
    EXPECT_EQ(authorize_path(grants, tmp / "data"), data);
    EXPECT_EQ(authorize_path(grants, tmp / "data2"), std::unexpected(std::string(kPathNotGranted)));
    EXPECT_EQ(authorize_path(grants, tmp / "data/../outside/secret.txt"),
              std::unexpected(std::string(kPathNotGranted)));
    EXPECT_TRUE(authorize_path(grants, tmp / "data/nothing.txt").error().starts_with(kCannotAccessPrefix));

    // For a write target only the folder has to exist. A file name that is missing or existing is
    // joined onto the canonical folder. An ungranted folder, a missing folder, and a path ending
    // in ".." (which has no file name) each give their own error.
    EXPECT_EQ(resolve_write_target(grants, tmp / "data/new.txt"), join_path(data, "new.txt"));
    EXPECT_EQ(resolve_write_target(grants, tmp / "data/inner/file.txt"), inner);
    EXPECT_EQ(resolve_write_target(grants, tmp / "outside/new.txt"),
              std::unexpected(std::string(kTargetFolderNotGranted)));
    EXPECT_TRUE(resolve_write_target(grants, tmp / "data/missing/new.txt")
                    .error()
                    .starts_with(kCannotAccessTargetFolderPrefix));
    EXPECT_EQ(resolve_write_target(grants, tmp / "data/inner/.."), std::unexpected(std::string(kInvalidFileName)));
}

TEST_F(WindowsGuardTest, GrantFileKeepsTheExtendedLengthForm) {
    // The queued folder is the picker's answer. An ASSERT inside the callback only leaves the
    // lambda, so chosen is checked again after the call.
    app.dialogs_.folders.push_back(tmp / "data2");
    std::optional<std::string> chosen;
    choose_folder(app, app.state(), [&](Result<std::optional<std::string>> r) {
        ASSERT_TRUE(r) << r.error();
        // The first * unwraps the Result and the second the optional.
        chosen = **r;
    });
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->starts_with(R"(\\?\)"));
    // Revoking another spelling of it removes nothing.
    ASSERT_TRUE(revoke_folder(tmp / "data2", app, app.state()));
    EXPECT_EQ(list_grants(app.state())->size(), 2u);
    const auto loaded = load_granted_folders(app);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1], *chosen);
    ASSERT_TRUE(revoke_folder(*chosen, app, app.state()));
    // Only the exact stored string removes the grant.
    EXPECT_EQ(list_grants(app.state())->size(), 1u);
}

TEST_F(WindowsGuardTest, FilesInsideTheGrant) {
    AppState& state = app.state();
    const std::string file = tmp / "data/inner/file.txt";
    testing::write_file(tmp / "data/b.txt", "bb");
    testing::write_file(tmp / "data/A.txt", "");

    // The three entries come folders first, then by lower-case name, so "A.txt" sorts before
    // "b.txt". Each entry's path is joined onto the canonical data folder.
    auto listed = list_directory(tmp / "data", state);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].name, "inner");  // folders first, then by lower case
    EXPECT_TRUE((*listed)[0].is_dir);
    EXPECT_EQ((*listed)[1].name, "A.txt");
    EXPECT_EQ((*listed)[2].name, "b.txt");
    EXPECT_EQ((*listed)[2].size, 2u);
    EXPECT_EQ((*listed)[2].path, join_path(data, "b.txt"));
    EXPECT_EQ(list_directory(file, state).error(), kNotAFolder);
    EXPECT_EQ(list_directory(tmp / "outside", state).error(), kPathNotGranted);

    EXPECT_EQ(read_text_file(file, state), "x");
    EXPECT_EQ(read_text_file(tmp / "data/inner", state).error(), kNotAFile);
    EXPECT_EQ(read_text_file(tmp / "outside/secret.txt", state).error(), kPathNotGranted);
    // One byte over the read limit is refused. A lone 0xFF byte is not UTF-8, and that error is
    // the read-failure prefix followed by kNotUtf8.
    testing::write_file(tmp / "data/big.txt", std::string(kReadLimitBytes + 1, 'a'));
    EXPECT_EQ(read_text_file(tmp / "data/big.txt", state).error(), kReadTooLarge);
    testing::write_file(tmp / "data/bad.txt", "\xff");
    EXPECT_EQ(read_text_file(tmp / "data/bad.txt", state).error(), std::string(kReadFailedPrefix) + kNotUtf8);

    // Creating only creates; overwriting replaces whole and leaves no temporary file.
    const std::string fresh = tmp / "data/新.txt";
    // With false the write only creates. A second create of the same name fails with
    // kCreateNewFailedPrefix and leaves the first content in place.
    ASSERT_TRUE(write_file_guarded(fresh, "第一", false, state));
    EXPECT_EQ(read_text_file(fresh, state), "第一");
    auto again = write_file_guarded(fresh, "x", false, state);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with(kCreateNewFailedPrefix)) << again.error();
    EXPECT_EQ(read_text_file(fresh, state), "第一");
    // write_text_file replaces the whole file and keeps "\r\n" byte for byte. No ".varn-write-"
    // temporary file is left in the folder.
    ASSERT_TRUE(write_text_file(fresh, "second\r\n", state));
    EXPECT_EQ(read_text_file(fresh, state), "second\r\n");
    EXPECT_TRUE(testing::entries_starting_with(tmp.path() / "data", ".varn-write-").empty());
    EXPECT_EQ(write_text_file(tmp / "outside/x.txt", "x", state).error(), kTargetFolderNotGranted);
    // One byte over the write limit is refused with kWriteTooLarge.
    EXPECT_EQ(write_text_file(tmp / "data/x.txt", std::string(kWriteLimitBytes + 1, 'x'), state).error(),
              kWriteTooLarge);
    // A write aimed at a folder fails and the folder is still a folder afterwards.
    EXPECT_FALSE(write_text_file(tmp / "data/inner", "x", state));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "data/inner"));
}

// What a replaced file keeps of the old one that Wine models: its
// attributes. (Wine keeps no creation time apart from the Unix file's times,
// and renames by the Unix name a file had when it was opened, so neither the
// creation time nor a folder moved under an open handle can be shown here.)
TEST_F(WindowsGuardTest, AReplacedFileKeepsItsAttributes) {
    const std::string file = tmp / "data/kept.txt";
    testing::write_file(file, "old");
    const std::wstring wide = util::to_wide(file);
    // The hidden and system bits are set and confirmed before the write, so the check after it
    // sees only what the replacement kept.
    ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_TRUE(::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &before));
    ASSERT_EQ(before.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    ASSERT_TRUE(write_text_file(file, "new", app.state()));
    EXPECT_EQ(read_text_file(file, app.state()), "new");
    WIN32_FILE_ATTRIBUTE_DATA after{};
    ASSERT_TRUE(::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(after.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    // A plain file stays plain: nothing is carried that it did not have.
    const std::string plain = tmp / "data/plain.txt";
    testing::write_file(plain, "old");
    ASSERT_TRUE(write_text_file(plain, "new", app.state()));
    // The masked bits are 0: a replaced plain file gains neither attribute.
    EXPECT_EQ(::GetFileAttributesW(util::to_wide(plain).c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
    EXPECT_TRUE(testing::entries_starting_with(tmp.path() / "data", ".varn-write-").empty());
}

}  // namespace
}  // namespace varn::folder_access
