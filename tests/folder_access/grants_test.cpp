// Folder grants: the two guards against real folders and links, the grant
// file, and the commands that change the list.
#include "folder_access/grants.hpp"
#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "folder_access/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varn::folder_access {
namespace {

using testing::TempDir;
using testing::TestApp;

// Error text for a missing entry, joined to the prefix constants to build the expected error
// strings below.
const std::string kNoEntry = "No such file or directory (os error 2)";

// data/ is granted; data2/ (a common prefix) and outside/ are not.
class GuardTest : public ::testing::Test {
protected:
    // The name data2 shares the text prefix "data", so a guard that compared plain strings would
    // wrongly let data2 through. Of the five links under data, only link_in leads back inside the
    // granted folder.
    void SetUp() override {
        testing::make_dir(tmp / "data/inner");
        testing::make_dir(tmp / "data2");
        testing::make_dir(tmp / "outside");
        testing::write_file(tmp / "data/inner/file.txt", "x");
        testing::write_file(tmp / "data2/x.txt", "x");
        testing::write_file(tmp / "outside/secret.txt", "secret");
        testing::make_link(tmp / "outside", tmp / "data/link_out");
        testing::make_link(tmp / "outside/secret.txt", tmp / "data/link_out_file");
        testing::make_link(tmp / "outside/missing.txt", tmp / "data/dangling");
        testing::make_link("/", tmp / "data/link_root");
        // A relative target is resolved against the link's own folder, so link_in leads to
        // data/inner.
        testing::make_link("inner", tmp / "data/link_in");
        // This local shadows the member of the same name. Its scope ends with SetUp, before any
        // test body runs.
        auto grants = folder_access::granted_folders(app.state()).lock();
        (*grants)->push_back(tmp / "data");
    }
    // Builds an absolute path under the temp folder. The "=" answers in the case tables are
    // compared through it.
    std::string at(const std::string& rel) const { return tmp / rel; }

    // Members are initialised in declaration order: app needs tmp's path, and grants refers into
    // app's state, so reordering them would read members that are not yet constructed.
    TempDir tmp;
    TestApp app{tmp.path() / "appdata"};
    GrantList& grants = folder_access::granted_folders(app.state());
};

struct GuardCase {
    const char* path;  // relative to the temp folder; "" and "/" as written
    // When false, path is used exactly as written, e.g. "" or "/".
    bool relative_to_tmp;
    // For example, "=data" means success with at("data") as the canonical answer. Any other text
    // must equal the error exactly.
    std::string expected;  // relative canonical answer ("=" prefix) or the error text
};

// The answer is the resolved target, not the spelling: data/link_in/file.txt comes back as
// data/inner/file.txt. Links and ".." are refused once they land outside data. A dangling link
// fails as a missing entry, because resolution follows it to a target that does not exist.
TEST_F(GuardTest, AuthorizePathHoldsPathsToTheGrantedFolders) {
    const std::vector<GuardCase> cases = {
        {"data/inner/file.txt", true, "=data/inner/file.txt"},
        {"data", true, "=data"},
        {"data/", true, "=data"},
        {"data/./inner//file.txt", true, "=data/inner/file.txt"},
        {"data/link_in/file.txt", true, "=data/inner/file.txt"},
        {"data2/x.txt", true, kPathNotGranted},
        {"data2", true, kPathNotGranted},
        {"data/link_out", true, kPathNotGranted},
        {"data/link_out/secret.txt", true, kPathNotGranted},
        {"data/link_out_file", true, kPathNotGranted},
        {"data/link_root", true, kPathNotGranted},
        {"data/..", true, kPathNotGranted},
        {"data/inner/../../outside/secret.txt", true, kPathNotGranted},
        {"data/dangling", true, std::string(kCannotAccessPrefix) + kNoEntry},
        {"data/missing.txt", true, std::string(kCannotAccessPrefix) + kNoEntry},
        {"", false, std::string(kCannotAccessPrefix) + kNoEntry},
        {"/", false, kPathNotGranted},
    };
    for (const auto& c : cases) {
        const std::string path = c.relative_to_tmp ? at(c.path) : c.path;
        auto got = authorize_path(grants, path);
        if (c.expected.starts_with("=")) {
            // The streamed message is built only when the assertion fails, so got.error() is read
            // only when got holds no value. ASSERT also ends the whole test at the first failing
            // case.
            ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
            EXPECT_EQ(*got, at(c.expected.substr(1))) << c.path;
        } else {
            // Likewise, *got is read only on failure, that is, when got does hold a value.
            ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
            EXPECT_EQ(got.error(), c.expected) << c.path;
        }
    }
    // The length 15 keeps the embedded NUL and the 14 characters after it, which a plain literal
    // would cut off. The path must be rejected for the NUL rather than cut at it, since the text
    // before the NUL alone would be the granted data/inner.
    auto nul = authorize_path(grants, at("data/inner") + std::string("\0/../../outside", 15));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), std::string(kCannotAccessPrefix) + kNulInPath);
}

// The target itself may be missing: its parent folder is resolved and must lie in a granted
// folder, and the final name is then appended. "relative.txt" has the empty parent "" (see the
// split table), which cannot be resolved. "/" and "" have no parent and no name at all. A final
// name that is a link leading outside fails with kTargetLinksOutside even though its parent, data,
// is granted.
TEST_F(GuardTest, ResolveWriteTargetKeepsWritesInsideTheGrantedFolders) {
    const std::vector<GuardCase> cases = {
        {"data/new.txt", true, "=data/new.txt"},
        {"data/inner/file.txt", true, "=data/inner/file.txt"},
        {"data/link_in/new.txt", true, "=data/inner/new.txt"},
        {"data/link_in/file.txt", true, "=data/inner/file.txt"},
        // A trailing "." is no component: the name is the folder's own.
        {"data/fresh/.", true, "=data/fresh"},
        {"data/dangling", true, "=data/dangling"},  // refused by the writers, see the file tests
        {"data/missing_dir/new.txt", true, std::string(kCannotAccessTargetFolderPrefix) + kNoEntry},
        {"data2/new.txt", true, kTargetFolderNotGranted},
        {"new.txt", true, kTargetFolderNotGranted},  // the temp folder itself
        {"data/link_out/new.txt", true, kTargetFolderNotGranted},
        {"data/link_out_file", true, kTargetLinksOutside},
        {"data/link_root", true, kTargetLinksOutside},
        // ".." names a folder above, never a file: no link is involved.
        {"data/..", true, kInvalidFileName},
        {"data/inner/..", true, kInvalidFileName},
        {"data/inner/file.txt/..", true, kInvalidFileName},
        {"/", false, kInvalidFilePath},
        {"", false, kInvalidFilePath},
        {"relative.txt", false, std::string(kCannotAccessTargetFolderPrefix) + kNoEntry},
    };
    // Same checking as the loop above: an "=" answer must succeed with that path, and anything
    // else is the exact error.
    for (const auto& c : cases) {
        const std::string path = c.relative_to_tmp ? at(c.path) : c.path;
        auto got = resolve_write_target(grants, path);
        if (c.expected.starts_with("=")) {
            ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
            EXPECT_EQ(*got, at(c.expected.substr(1))) << c.path;
        } else {
            ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
            EXPECT_EQ(got.error(), c.expected) << c.path;
        }
    }
}

// Once the list is poisoned, every entry point that reads it fails the same way, including the
// chooser and revoke.
TEST_F(GuardTest, APoisonedListAnswersUnavailableEverywhere) {
    grants.poison_for_test();
    EXPECT_EQ(authorize_path(grants, at("data/inner/file.txt")).error(), kGrantsUnavailable);
    EXPECT_EQ(resolve_write_target(grants, at("data/new.txt")).error(), kGrantsUnavailable);
    EXPECT_EQ(list_grants(app.state()).error(), kGrantsUnavailable);
    EXPECT_EQ(revoke_folder(at("data"), app, app.state()).error(), kGrantsUnavailable);
    // A folder is queued so the dialog does not cancel; the error can then only come from the
    // list.
    app.dialogs_.folders.push_back(at("data2"));
    // Starts empty, so the check below shows the callback ran before choose_folder returned.
    std::optional<Result<std::optional<std::string>>> answer;
    choose_folder(app, app.state(), [&](Result<std::optional<std::string>> r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), kGrantsUnavailable);
    // A failed canonicalization is reported before the list is looked at.
    EXPECT_EQ(authorize_path(grants, at("missing")).error(), std::string(kCannotAccessPrefix) + kNoEntry);
}

// These helpers work on text only and touch no disk. Empty and "." components are dropped but ".."
// is kept, so /data/x/.. differs from /data. Prefixes are matched component by component: /data2
// does not start with /data.
TEST(PathSemantics, ComponentsParentsAndNames) {
    EXPECT_TRUE(same_path("/data/", "/data"));
    EXPECT_TRUE(same_path("/data//x/./y", "/data/x/y"));
    EXPECT_FALSE(same_path("/data/x/..", "/data"));
    EXPECT_TRUE(path_starts_with("/data/x", "/data"));
    EXPECT_TRUE(path_starts_with("/data", "/data"));
    EXPECT_FALSE(path_starts_with("/data2", "/data"));
    EXPECT_FALSE(path_starts_with("/data", "/data/x"));
    EXPECT_TRUE(path_starts_with("/anything", "/"));

    // An empty optional means there is no parent or no file name.
    struct Split {
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
    };
    // "a" has the parent "" rather than "."; "a/." and "/a/b/" are treated like "a" and "/a/b";
    // "/a/.." keeps its parent /a but has no name; "./a" keeps "." as its parent.
    const std::vector<Split> splits = {
        {"/a/b", "/a", "b"},  {"/a", "/", "a"}, {"/", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
        {"a", "", "a"},       {"a/.", "", "a"}, {"/a/..", "/a", std::nullopt},     {"./a", ".", "a"},
        {"/a/b/", "/a", "b"},
    };
    for (const auto& s : splits) {
        EXPECT_EQ(parent_path(s.path), s.parent) << s.path;
        EXPECT_EQ(file_name(s.path), s.name) << s.path;
    }
    // Returns what lies below the base, "" for the base itself, and nullopt when the path is not
    // below it component-wise.
    EXPECT_EQ(relative_below("/data/x/y", "/data"), "x/y");
    EXPECT_EQ(relative_below("/data", "/data"), "");
    EXPECT_EQ(relative_below("/data2/x", "/data"), std::nullopt);
}

// ---- The grant file ---------------------------------------------------------

class GrantFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_dir(tmp / "a");
        testing::make_dir(tmp / "b");
        testing::write_file(tmp / "plain.txt", "x");
        testing::make_link(tmp / "b", tmp / "link_to_b");
    }
    // The grant file sits directly in the app's data folder.
    std::string file() const { return (data / kGrantFileName).string(); }
    // Creates the data folder first, because SetUp does not.
    void store(const std::string& text) {
        testing::make_dir(data.string());
        testing::write_file(file(), text);
    }
    // Adds quotes without escaping anything. It matches the saved JSON only for paths that need no
    // escapes.
    std::string quoted(const std::string& rel) const { return "\"" + (tmp / rel) + "\""; }

    TempDir tmp;
    // Two levels that nothing creates up front; the save test succeeds without calling store, so
    // saving makes the folders itself.
    std::filesystem::path data = tmp.path() / "appdata" / "nested";
    // Declared after data because it is initialised from it.
    TestApp app{data};
};

// The top level may be wrapped in whitespace. Anything besides one array of strings counts as
// damaged: another JSON type, a non-string element, trailing text, a second array, a leading
// byte-order mark, a cut-off file, or an empty file. A damaged file loads as an empty list.
TEST_F(GrantFileTest, LoadKeepsEveryStoredFolderAndSetsAsideAnythingButAStringArray) {
    const std::string a = quoted("a");
    struct Case {
        std::string content;
        std::vector<std::string> expected;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"[" + a + "," + quoted("b") + "]", {tmp / "a", tmp / "b"}, false},
        {" \n[" + a + "]\r\n\t ", {tmp / "a"}, false},
        {"{}", {}, true},
        {"5", {}, true},
        {"[" + a + ",1]", {}, true},
        {"[" + a + ",null]", {}, true},
        {"[" + a + "] x", {}, true},
        {"[" + a + "][]", {}, true},
        {"\xEF\xBB\xBF[" + a + "]", {}, true},
        {"[" + a, {}, true},
        {"", {}, true},
        // Gone or not a folder: listed as stored, granting nothing until it
        // is a folder again. Canonical as stored, or kept as written.
        {"[" + quoted("gone") + "," + a + "," + quoted("plain.txt") + "]",
         {tmp / "gone", tmp / "a", tmp / "plain.txt"},
         false},
        {"[" + quoted("link_to_b") + "," + quoted("a/") + "]", {tmp / "link_to_b", tmp / "a"}, false},
        // Duplicates from the file are kept.
        {"[" + a + "," + a + "]", {tmp / "a", tmp / "a"}, false},
    };
    // Every case writes the same grant file again, so each case sees only its own content.
    for (const auto& c : cases) {
        store(c.content);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(load_granted_folders(app), c.expected) << c.content;
        ::testing::internal::GetCapturedStderr();
        // Lists the files in the data folder named like the grant file plus ".corrupt-".
        const auto aside = testing::entries_starting_with(data, std::string(kGrantFileName) + ".corrupt-");
        if (c.damaged) {
            // Moved aside whole, out of the next save's way.
            EXPECT_FALSE(std::filesystem::exists(file())) << c.content;
            ASSERT_EQ(aside.size(), 1u) << c.content;
            EXPECT_EQ(testing::read_file(aside[0].string()), c.content);
            // Removed so the next damaged case again finds exactly one moved-aside copy.
            std::filesystem::remove(aside[0]);
        } else {
            // Nothing is written back at start-up.
            EXPECT_TRUE(aside.empty()) << c.content;
            EXPECT_EQ(testing::read_file(file()), c.content);
        }
    }
    // A missing grant file is not damage: it simply loads as an empty list.
    std::filesystem::remove(file());
    EXPECT_TRUE(load_granted_folders(app).empty());
}

TEST_F(GrantFileTest, SaveWritesThePrettyLayoutThroughATemporaryFile) {
    ASSERT_TRUE(save_granted_folders(app, {}).has_value());
    EXPECT_EQ(testing::read_file(file()), "[]");
    const std::string odd = tmp / "q\"uo\\te\x01";
    ASSERT_TRUE(save_granted_folders(app, {tmp / "a", odd, std::string("/x\xff")}).has_value());
    const std::string expected =
        "[\n  " + quoted("a") + ",\n  \"" + tmp.path().string() + "/q\\\"uo\\\\te\\u0001\",\n  \"/x\xEF\xBF\xBD\"\n]";
    EXPECT_EQ(testing::read_file(file()), expected);
    // The temporary file named after the grant file plus ".tmp" must be gone once the save
    // succeeds.
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
    // What was saved loads again.
    ASSERT_TRUE(save_granted_folders(app, {tmp / "b", tmp / "a"}).has_value());
    // Order is kept on the round trip: b before a.
    EXPECT_EQ(load_granted_folders(app), (std::vector<std::string>{tmp / "b", tmp / "a"}));
}

TEST_F(GrantFileTest, ChooseFolderGrantsOnceAndAnswersTheStoredText) {
    // An empty pick stands for a cancelled dialog. The callback must run exactly once, before
    // choose_folder returns.
    auto choose = [&](std::optional<std::string> picked) {
        app.dialogs_.folders.push_back(std::move(picked));
        std::optional<Result<std::optional<std::string>>> answer;
        choose_folder(app, app.state(), [&](Result<std::optional<std::string>> r) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = std::move(r);
        });
        EXPECT_TRUE(answer.has_value());
        return *answer;
    };
    // Cancelled: nothing changes, no file appears.
    auto cancelled = choose(std::nullopt);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));

    // A file and a missing path are both refused, and neither creates the grant file.
    EXPECT_EQ(choose(tmp / "plain.txt").error(), kChooseAFolder);
    EXPECT_EQ(choose(tmp / "gone").error(), std::string(kCannotAccessChosenPrefix) + kNoEntry);
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Answers are canonical, so "b/" comes back as b. New grants are appended, giving the saved
    // order b then a.
    EXPECT_EQ(choose(tmp / "b/").value(), tmp / "b");
    EXPECT_EQ(choose(tmp / "a").value(), tmp / "a");
    EXPECT_EQ(testing::read_file(file()), "[\n  " + quoted("b") + ",\n  " + quoted("a") + "\n]");
    // The same folder through a link, or spelled differently: nothing added
    // and the file is not rewritten.
    std::filesystem::remove(file());
    EXPECT_EQ(choose(tmp / "link_to_b").value(), tmp / "b");
    EXPECT_EQ(choose(tmp / "a/../a/.").value(), tmp / "a");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(list_grants(app.state()).value(), (std::vector<std::string>{tmp / "b", tmp / "a"}));
}

// The picker says what it is for, and opens beside the folder granted last
// (the home folder, "", when there is none or that place is gone).
TEST_F(GrantFileTest, ThePickerOpensBesideTheFolderGrantedLast) {
    // Trace: with no grant yet the picker starts at "". After deep/c is granted, it starts in
    // deep. After a is granted, it starts in the temp folder, and a cancel keeps it there even
    // once deep is removed. A last grant of gone/x, whose parent does not exist, sends it back to
    // "".
    testing::make_dir(tmp / "deep/c");
    auto opened_in = [&](std::optional<std::string> picked) {
        app.dialogs_.folders.push_back(std::move(picked));
        choose_folder(app, app.state(), [](Result<std::optional<std::string>>) {});
        EXPECT_EQ(app.dialogs_.last_title, kChooseFolderTitle);
        return app.dialogs_.last_start;
    };
    EXPECT_EQ(opened_in(tmp / "deep/c"), "");
    EXPECT_EQ(opened_in(tmp / "a"), tmp / "deep");
    EXPECT_EQ(opened_in(std::nullopt), tmp.path().string());
    std::filesystem::remove_all(tmp / "deep");
    EXPECT_EQ(opened_in(std::nullopt), tmp.path().string());
    // The last grant's place gone: home.
    const std::string gone = tmp / "gone/x";
    folder_access::granted_folders(app.state()).lock().value()->push_back(gone);
    EXPECT_EQ(opened_in(std::nullopt), "");
}

TEST_F(GrantFileTest, AFailedSaveLeavesNoGrantBehind) {
    // The data folder cannot be created where a file stands.
    testing::write_file(tmp / "blocker", "");
    // The data folder would have to lie under the file blocker, so the save fails with the
    // system's not-a-directory error.
    TestApp blocked{tmp.path() / "blocker" / "app"};
    blocked.dialogs_.folders.push_back(tmp / "a");
    std::optional<Result<std::optional<std::string>>> answer;
    choose_folder(blocked, blocked.state(), [&](Result<std::optional<std::string>> r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), "Not a directory (os error 20)");
    // The chosen folder is not kept in memory when the save fails: the list stays empty and a path
    // under it is still refused.
    EXPECT_TRUE(list_grants(blocked.state()).value().empty());
    EXPECT_FALSE(authorize_path(folder_access::granted_folders(blocked.state()), tmp / "a").has_value());
}

TEST_F(GrantFileTest, RevokeRemovesEqualPathsOnlyAndAlwaysSaves) {
    {
        // The braces end the lock handle's scope before revoke_folder runs.
        auto grants = folder_access::granted_folders(app.state()).lock();
        **grants = {tmp / "a", tmp / "b", tmp / "a"};
    }
    // Another spelling of b (through a link) is a different path: nothing
    // is removed, yet the file is written.
    ASSERT_TRUE(revoke_folder(tmp / "link_to_b", app, app.state()).has_value());
    EXPECT_EQ(list_grants(app.state()).value().size(), 3u);
    EXPECT_EQ(testing::read_file(file()),
              "[\n  " + quoted("a") + ",\n  " + quoted("b") + ",\n  " + quoted("a") + "\n]");
    // Equal as paths (a trailing "/" is no component): every copy goes.
    ASSERT_TRUE(revoke_folder(tmp / "a/", app, app.state()).has_value());
    EXPECT_EQ(list_grants(app.state()).value(), (std::vector<std::string>{tmp / "b"}));
    EXPECT_EQ(testing::read_file(file()), "[\n  " + quoted("b") + "\n]");
    ASSERT_TRUE(revoke_folder(tmp / "b", app, app.state()).has_value());
    EXPECT_EQ(testing::read_file(file()), "[]");
}

// A granted folder that is deleted fails as a missing entry, not as not granted. The entry stays
// in the list, and loading leaves the file byte for byte as it was.
TEST_F(GrantFileTest, ADeletedFolderStaysListedAndInTheFile) {
    testing::make_dir(tmp / "doomed");
    app.dialogs_.folders.push_back(tmp / "doomed");
    choose_folder(app, app.state(), [](Result<std::optional<std::string>>) {});
    std::filesystem::remove(tmp / "doomed");
    EXPECT_EQ(authorize_path(folder_access::granted_folders(app.state()), tmp / "doomed").error(),
              std::string(kCannotAccessPrefix) + kNoEntry);
    const auto before = testing::read_file(file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_granted_folders(app), (std::vector<std::string>{tmp / "doomed"}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::read_file(file()), before);
}

}  // namespace
}  // namespace varn::folder_access
