// Guarded file access against real files, links, pipes and sockets, under
// both ways of opening below a granted folder.
#include "folder_access/beneath.hpp"
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/test_support.hpp"
#include "folder_access/texts.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace varn::folder_access {
namespace {

using testing::TempDir;
using testing::TestApp;

enum class Opening { openat2, component_walk };

class FilesTest : public ::testing::TestWithParam<Opening> {
protected:
    void SetUp() override {
        use_component_walk_for_test(GetParam() == Opening::component_walk);
        testing::make_dir(tmp / "data/sub");
        testing::make_dir(tmp / "outside");
        testing::write_file(tmp / "outside/secret.txt", "secret");
        auto grants = folder_access::granted_folders(app.state()).lock();
        (*grants)->push_back(tmp / "data");
    }
    void TearDown() override { use_component_walk_for_test(false); }
    std::string at(const std::string& rel) const { return tmp / rel; }
    AppState& state() { return app.state(); }

    TempDir tmp;
    TestApp app{tmp.path() / "appdata"};
};

INSTANTIATE_TEST_SUITE_P(Opening, FilesTest, ::testing::Values(Opening::openat2, Opening::component_walk),
                         [](const auto& info) { return info.param == Opening::openat2 ? "openat2" : "walk"; });

std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST_P(FilesTest, ListsFoldersFirstThenByLowerCaseNameWithLinksAsFiles) {
    testing::write_file(at("data/sub/b.txt"), "bb");
    testing::make_dir(at("data/sub/A"));
    testing::write_file(at("data/sub/a.txt"), "a");
    testing::make_dir(at("data/sub/B"));
    testing::make_link(at("data/sub/A"), at("data/sub/link_to_dir"));
    testing::make_link(at("outside"), at("data/sub/Link_out"));
    // A name that is not UTF-8 is left out: its U+FFFD stand-in is the
    // name of another file, which is listed as itself.
    testing::write_file(at("data/sub/bad\xff.txt"), "not UTF-8");
    testing::write_file(at("data/sub/bad\xEF\xBF\xBD.txt"), "");
    auto listed = list_directory(at("data/sub"), state());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(names(*listed),
              (std::vector<std::string>{"A", "B", "a.txt", "b.txt", "bad\xEF\xBF\xBD.txt", "Link_out", "link_to_dir"}));
    const auto& e = *listed;
    EXPECT_EQ(e[0].path, at("data/sub/A"));
    EXPECT_TRUE(e[0].is_dir);
    EXPECT_EQ(e[0].size, 0u);
    EXPECT_EQ(e[3].size, 2u);
    EXPECT_FALSE(e[3].is_dir);
    EXPECT_EQ(e[4].path, at("data/sub/bad") + "\xEF\xBF\xBD.txt");
    EXPECT_EQ(read_text_file(e[4].path, state()).value(), "");
    EXPECT_FALSE(e[6].is_dir);  // a link to a folder is no folder
    EXPECT_EQ(e[6].size, 0u);

    // Listing through a link that stays inside gives the canonical folder's paths.
    testing::make_link("sub", at("data/alias"));
    auto aliased = list_directory(at("data/alias"), state());
    ASSERT_TRUE(aliased.has_value());
    EXPECT_EQ((*aliased)[0].path, at("data/sub/A"));

    EXPECT_TRUE(list_directory(at("data"), state()).has_value());
    EXPECT_EQ(list_directory(at("data/sub/a.txt"), state()).error(), kNotAFolder);
    EXPECT_EQ(list_directory(at("data/sub/Link_out"), state()).error(), kPathNotGranted);
    EXPECT_EQ(list_directory(at("outside"), state()).error(), kPathNotGranted);
}

TEST(EntryOrder, UnicodeLowerCaseAndStableTies) {
    struct Lower {
        const char* in;
        const char* out;
    };
    const std::vector<Lower> lowers = {
        {"ABC.txt", "abc.txt"},
        {"ΟΔΟΣ", "οδος"},              // final sigma
        {"ΣΑ", "σα"},                  // not final
        {"\xC4\xB0", "i\xCC\x87"},     // İ: full mapping to two code points
        {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s
        {"Ä", "ä"},
    };
    for (const auto& l : lowers) EXPECT_EQ(unicode_lower(l.in), l.out) << l.in;

    std::vector<DirectoryEntry> entries = {
        {"b", "1", false, 0}, {"ab", "2", false, 0}, {"a", "3", false, 0}, {"A", "4", false, 0},
        {"z", "5", true, 0},  {"Ä", "6", false, 0},  {"é", "7", false, 0}, {"E", "8", false, 0},
    };
    sort_entries(entries);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e.path);
    // Folder z first; "a" and "A" are equal and keep their order; "ab"
    // after its prefix; bytes of "ä" and "é" after every ASCII letter.
    EXPECT_EQ(order, (std::vector<std::string>{"5", "3", "4", "2", "1", "8", "6", "7"}));
    EXPECT_TRUE(compare_fs_entries({"b", "", true, 0}, {"a", "", false, 0}));
    EXPECT_FALSE(compare_fs_entries({"a", "", false, 0}, {"A", "", false, 0}));
}

// A text file's check: multi-byte sequences whole or cut, next to runs of
// ASCII long enough to be passed over a word at a time.
TEST(TextCheck, Utf8AroundAsciiRuns) {
    const std::string ascii16 = "0123456789abcdef";
    const std::vector<std::pair<std::string, bool>> samples = {
        {"", true},
        {"plain", true},
        {ascii16 + "中文" + ascii16, true},
        {ascii16 + "\xE4\xB8" + ascii16, false},  // cut by ASCII
        {ascii16 + "\xE4\xB8", false},            // cut at the end
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\x80", false},
        {ascii16 + "\xFF" + ascii16, false},
        {"\xF0\x9F\x98\x80" + ascii16 + "\xC3\xA9", true},
        {std::string("a\0b", 3), true},
    };
    for (const auto& [s, valid] : samples) EXPECT_EQ(util::is_valid_utf8(s), valid) << ::testing::PrintToString(s);
}

TEST(EntryReplies, CommandKeysInFieldOrderToolKeysSorted) {
    const std::vector<DirectoryEntry> entries = {{"n\"1", "/p/n\"1", false, 42}, {"d", "/p/d", true, 0}};
    EXPECT_EQ(
        entries_reply(entries).text,
        R"([{"name":"n\"1","path":"/p/n\"1","is_dir":false,"size":42},{"name":"d","path":"/p/d","is_dir":true,"size":0}])");
    EXPECT_EQ(
        json::dump(entries_to_json(entries)),
        R"([{"is_dir":false,"name":"n\"1","path":"/p/n\"1","size":42},{"is_dir":true,"name":"d","path":"/p/d","size":0}])");
}

TEST_P(FilesTest, ReadsUpToTheLimitAndOnlyPlainValidText) {
    testing::write_file(at("data/exact.txt"), std::string(kReadLimitBytes, 'a'));
    testing::write_file(at("data/over.txt"), std::string(kReadLimitBytes + 1, 'a'));
    testing::write_file(at("data/bad.txt"), "ok\xC3(");
    testing::write_file(at("data/cjk.txt"), "中文");
    testing::make_link("cjk.txt", at("data/alias.txt"));
    testing::make_link(at("outside/secret.txt"), at("data/link_out.txt"));

    auto exact = read_text_file(at("data/exact.txt"), state());
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), kReadLimitBytes);
    EXPECT_EQ(read_text_file(at("data/over.txt"), state()).error(), kReadTooLarge);
    EXPECT_EQ(read_text_file(at("data/bad.txt"), state()).error(), std::string(kReadFailedPrefix) + kNotUtf8);
    EXPECT_EQ(read_text_file(at("data/alias.txt"), state()).value(), "中文");
    EXPECT_EQ(read_text_file(at("data/sub"), state()).error(), kNotAFile);
    EXPECT_EQ(read_text_file(at("data/link_out.txt"), state()).error(), kPathNotGranted);
    EXPECT_EQ(read_text_file(at("data/missing.txt"), state()).error(),
              std::string(kCannotAccessPrefix) + "No such file or directory (os error 2)");
    testing::write_file(at("data/empty.txt"), "");
    EXPECT_EQ(read_text_file(at("data/empty.txt"), state()).value(), "");
}

TEST_P(FilesTest, PipesAndSocketsAreNoFilesAndNeverBlock) {
    ASSERT_EQ(::mkfifo(at("data/fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = at("data/sock");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    EXPECT_EQ(read_text_file(at("data/fifo"), state()).error(), kNotAFile);
    EXPECT_EQ(read_text_file(at("data/sock"), state()).error(), kNotAFile);
    // Writing to a pipe or a socket is refused without opening it (so it
    // can neither hang nor wake a reader).
    EXPECT_EQ(write_text_file(at("data/fifo"), "x", state()).error(),
              std::string(kWriteFailedPrefix) + kNotRegularFile);
    EXPECT_EQ(write_text_file(at("data/sock"), "x", state()).error(),
              std::string(kWriteFailedPrefix) + kNotRegularFile);
    EXPECT_EQ(write_file_guarded(at("data/fifo"), "x", false, state()).error(),
              std::string(kCreateNewFailedPrefix) + "File exists (os error 17)");
    ::close(sock);
}

TEST_P(FilesTest, WritesUpToTheLimitAndTheLimitComesFirst) {
    const std::string exact(kWriteLimitBytes, 'w');
    ASSERT_TRUE(write_text_file(at("data/exact.txt"), exact, state()).has_value());
    EXPECT_EQ(std::filesystem::file_size(at("data/exact.txt")), kWriteLimitBytes);
    ASSERT_TRUE(write_file_guarded(at("data/exact2.txt"), exact, false, state()).has_value());
    const std::string over(kWriteLimitBytes + 1, 'w');
    // Refused before the path is even looked at.
    for (const std::string& path : {at("data/over.txt"), std::string("/no/such/folder/x"), std::string("")}) {
        EXPECT_EQ(write_text_file(path, over, state()).error(), kWriteTooLarge);
        EXPECT_EQ(write_file_guarded(path, over, false, state()).error(), kWriteTooLarge);
        EXPECT_EQ(write_file_guarded(path, over, true, state()).error(), kWriteTooLarge);
    }
    EXPECT_FALSE(std::filesystem::exists(at("data/over.txt")));
}

TEST_P(FilesTest, CreateNewUnlessOverwriteWasApproved) {
    testing::write_file(at("data/existing.txt"), "old content that is longer");
    EXPECT_EQ(write_file_guarded(at("data/existing.txt"), "new", false, state()).error(),
              std::string(kCreateNewFailedPrefix) + "File exists (os error 17)");
    EXPECT_EQ(testing::read_file(at("data/existing.txt")), "old content that is longer");
    ASSERT_TRUE(write_file_guarded(at("data/existing.txt"), "new", true, state()).has_value());
    EXPECT_EQ(testing::read_file(at("data/existing.txt")), "new");

    ASSERT_TRUE(write_file_guarded(at("data/sub/fresh.txt"), "中文", false, state()).has_value());
    EXPECT_EQ(testing::read_file(at("data/sub/fresh.txt")), "中文");
    ASSERT_TRUE(write_file_guarded(at("data/empty.txt"), "", false, state()).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(at("data/empty.txt")));
    EXPECT_EQ(testing::read_file(at("data/empty.txt")), "");

    // The page command creates or replaces.
    ASSERT_TRUE(write_text_file(at("data/page.txt"), "one", state()).has_value());
    ASSERT_TRUE(write_text_file(at("data/page.txt"), "2", state()).has_value());
    EXPECT_EQ(testing::read_file(at("data/page.txt")), "2");

    // A link inside the grant to a file inside is written through.
    testing::make_link("page.txt", at("data/page_link.txt"));
    ASSERT_TRUE(write_text_file(at("data/page_link.txt"), "via link", state()).has_value());
    EXPECT_EQ(testing::read_file(at("data/page.txt")), "via link");
    EXPECT_EQ(write_file_guarded(at("data/page_link.txt"), "x", false, state()).error(),
              std::string(kCreateNewFailedPrefix) + "File exists (os error 17)");
}

TEST_P(FilesTest, NothingIsWrittenOutsideTheGrant) {
    testing::make_link(at("outside/secret.txt"), at("data/link_out.txt"));
    testing::make_link(at("outside/created.txt"), at("data/dangling.txt"));
    testing::make_link(at("outside"), at("data/out_dir"));

    for (bool overwrite : {false, true}) {
        EXPECT_EQ(write_file_guarded(at("data/link_out.txt"), "x", overwrite, state()).error(), kTargetLinksOutside);
        EXPECT_EQ(write_file_guarded(at("data/out_dir/new.txt"), "x", overwrite, state()).error(),
                  kTargetFolderNotGranted);
    }
    // A dangling link passes the guard as a new name, but no writer follows it.
    EXPECT_EQ(write_file_guarded(at("data/dangling.txt"), "x", false, state()).error(),
              std::string(kCreateNewFailedPrefix) + "File exists (os error 17)");
    EXPECT_EQ(write_text_file(at("data/dangling.txt"), "x", state()).error(),
              std::string(kWriteFailedPrefix) + "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(std::filesystem::exists(at("outside/created.txt")));
    EXPECT_EQ(testing::read_file(at("outside/secret.txt")), "secret");

    // A folder inside the grant passes the guard and fails at the write.
    EXPECT_EQ(write_text_file(at("data/sub"), "x", state()).error(),
              std::string(kWriteFailedPrefix) + "Is a directory (os error 21)");
    // The granted folder itself is judged by its parent, which lies outside.
    EXPECT_EQ(write_text_file(at("data"), "x", state()).error(), kTargetFolderNotGranted);
}

TEST_P(FilesTest, OpeningOutsideTheGrantsIsRefusedBeforeAnyHandler) {
    EXPECT_EQ(open_local_file(at("outside/secret.txt"), state()).error(), kPathNotGranted);
    EXPECT_EQ(open_local_file(at("data/missing"), state()).error(),
              std::string(kCannotAccessPrefix) + "No such file or directory (os error 2)");
}

// A replace in a folder that several users share. The new content is a new
// file of the writer's; it takes the old file's mode, and its owner and group
// as far as the writer may give them: a writer without privilege cannot give
// a file away, but can keep the group when it belongs to it. Each write runs
// in a child process that has become the writer.
TEST(SharedFolderReplace, TheNewFileKeepsTheGroupAndModeTheWriterMaySet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as other users";
    constexpr uid_t kWriter = 64101, kOther = 64102;
    constexpr gid_t kWriterGroup = 64101, kShared = 64110, kForeign = 64111;
    struct Case {
        const char* name;
        bool privileged;  // the writer may give files away (root)
        uid_t old_uid;
        gid_t old_gid;
        mode_t old_mode;
        uid_t want_uid;
        gid_t want_gid;
    };
    const Case cases[] = {
        {"another user's file, in a group the writer is in", false, kOther, kShared, 0664, kWriter, kShared},
        {"another user's file, in a group the writer is not in", false, kOther, kForeign, 0666, kWriter, kWriterGroup},
        {"the writer's own file, in another group of the writer's", false, kWriter, kShared, 0640, kWriter, kShared},
        {"another user's file, written by a privileged writer", true, kOther, kForeign, 0606, kOther, kForeign},
    };
    testing::TempDir tmp;
    const std::filesystem::path shared = tmp.path() / "shared";
    testing::make_dir(shared.string());
    // The writers reach the folder and may create files in it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    AppState state;
    (*folder_access::granted_folders(state).lock())->push_back(shared.string());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (shared / "notes.txt").string();
        testing::write_file(path, "old");
        ASSERT_EQ(::chown(path.c_str(), c.old_uid, c.old_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);

        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            const gid_t groups[] = {kShared};
            bool ok = true;
            if (!c.privileged) {
                ok = ::setgroups(1, groups) == 0 && ::setresgid(kWriterGroup, kWriterGroup, kWriterGroup) == 0 &&
                     ::setresuid(kWriter, kWriter, kWriter) == 0;
            }
            std::string error = ok ? "" : "cannot become the writer";
            if (ok) {
                auto written = write_file_guarded(path, "new", true, state);
                if (!written) error = written.error();
            }
            if (!error.empty()) (void)!::write(report[1], error.data(), error.size());
            ::_exit(error.empty() ? 0 : 1);
        }
        ::close(report[1]);
        std::string error;
        char buf[512];
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << error;

        EXPECT_EQ(testing::read_file(path), "new");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, c.old_mode);
        EXPECT_TRUE(testing::entries_starting_with(shared, ".varn-write-").empty());
    }
}

}  // namespace
}  // namespace varn::folder_access
