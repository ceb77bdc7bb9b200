// The file tools' own rules on paths: which documents open without asking,
// and what lies inside a mini-app's folders.
#include "folder_access/miniapp_gate.hpp"
#include "folder_access/open_rule.hpp"
#include "folder_access/test_support.hpp"
#include "folder_access/texts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace varn::folder_access {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OpenConfirmation, OrdinaryDocumentList) {
    // Each row is a path and whether opening it needs confirmation. Extensions match regardless of
    // case ("PDF", "Json") and a trailing slash is ignored. Paths with no extension, an empty one
    // ("a."), only a leading dot ("dir/.txt"), a ".." name or a byte that is not UTF-8 all ask.
    const std::pair<const char*, bool> rows[] = {
        {"a/report.PDF", false}, {"notes.markdown", false}, {"x.Json", false},  {"a.md", false}, {"a.tar.gz", true},
        {"setup.exe", true},     {"noext", true},           {"dir/.txt", true}, {"a.", true},    {"..", true},
        {"a/b.txt/", false},     {"a.t\xFFt", true},
    };
    for (auto [path, expected] : rows) EXPECT_EQ(needs_open_confirmation(path), expected) << path;
    TempDir dir;
    fs::create_directories(dir / "folder.exe");
    // The target on disk is checked, so a folder whose name ends in ".exe" opens without asking,
    // while a missing path with the same ending still needs confirmation.
    EXPECT_FALSE(open_target_needs_confirmation(dir / "folder.exe"));
    EXPECT_TRUE(open_target_needs_confirmation(dir / "missing.exe"));
}

TEST(GrantedRoots, ComponentWiseContainment) {
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    fs::create_directories(dir.path() / "ab");
    // The root carries a trailing slash, and containment is checked by whole components. "ab" is
    // not under "a", "a/b/.." resolves back to "a" and counts as inside, and "a/.." is the parent
    // and counts as outside.
    const std::vector<std::string> roots{(dir.path() / "a").string() + "/"};
    EXPECT_TRUE(ensure_path_in_granted_roots((dir.path() / "a").string(), roots));
    EXPECT_TRUE(ensure_path_in_granted_roots((dir.path() / "a" / "b" / "new.txt").string(), roots));
    EXPECT_TRUE(ensure_path_in_granted_roots((dir.path() / "a" / "b" / "..").string(), roots));
    EXPECT_FALSE(ensure_path_in_granted_roots((dir.path() / "ab").string(), roots));
    EXPECT_FALSE(ensure_path_in_granted_roots((dir.path() / "a" / "..").string(), roots));
    EXPECT_EQ(ensure_path_in_granted_roots("/", roots).error(), kPathOutsideMiniappRoots);
}

}  // namespace
}  // namespace varn::folder_access
