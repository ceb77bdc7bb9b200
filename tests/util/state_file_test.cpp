#include "util/state_file.hpp"

#include "util/os_file.hpp"
#include "support/files.hpp"
#include "util/small_disk.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using varn::util::read_state_file;
using varn::util::replace_state_file;
using varn::util::set_aside_state_file;
using varn::util::StateFileStatus;

namespace {

using varn::testing::read_file;
using varn::testing::TempDir;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

// Whatever stands under the name: only a regular file within the cap is
// read, and nothing here may block or read without end.
TEST(StateFile, ReadsOnlyBoundedRegularFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        StateFileStatus status;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, StateFileStatus::missing, ""},
        {"empty", [](const fs::path& p) { write(p, ""); }, StateFileStatus::ok, ""},
        {"regular", [](const fs::path& p) { write(p, "[\"a\"]"); }, StateFileStatus::ok, "[\"a\"]"},
        {"exactly the cap", [](const fs::path& p) { write(p, std::string(64, 'x')); }, StateFileStatus::ok,
         std::string(64, 'x')},
        {"one byte over", [](const fs::path& p) { write(p, std::string(65, 'x')); }, StateFileStatus::damaged, ""},
        {"link to a regular file",
         [](const fs::path& p) {
             write(p.string() + ".real", "{}");
             fs::create_symlink(p.string() + ".real", p);
         },
         StateFileStatus::ok, "{}"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, StateFileStatus::damaged, ""},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, StateFileStatus::damaged, ""},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, StateFileStatus::damaged,
         ""},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }, StateFileStatus::missing,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "state.json";
        c.plant(file);
        const auto got = read_state_file(file, 64);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.bytes, c.bytes);
        if (c.status == StateFileStatus::damaged) {
            EXPECT_FALSE(got.reason.empty());
        }
    }
}

// A failed system call carries its errno, so a caller can answer the
// system's text; a wrong kind of file carries none.
TEST(StateFile, DamageSaysWhetherTheSystemRefused) {
    TempDir dir;
    const fs::path loop = dir.path() / "loop";
    fs::create_symlink(loop, loop);
    const auto looped = read_state_file(loop, 64);
    EXPECT_EQ(looped.status, StateFileStatus::damaged);
    EXPECT_EQ(looped.error, ELOOP);
    EXPECT_EQ(looped.reason, "Too many levels of symbolic links (os error 40)");
    fs::create_directory(dir.path() / "folder");
    EXPECT_EQ(read_state_file(dir.path() / "folder", 64).error, 0);
}

TEST(StateFile, SetAsideKeepsTheEvidenceUnderANewName) {
    TempDir dir;
    const fs::path file = dir.path() / "granted-folders.json";
    write(file, "junk");
    const auto moved = set_aside_state_file(file);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(*moved), "junk");
    EXPECT_TRUE(moved->filename().string().starts_with("granted-folders.json.corrupt-"));
}

TEST(StateFile, ReplaceIsWholeOrNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "grants.json";
    write(file, "old");
    // A stale temporary from a crash is no obstacle.
    write(file.string() + ".tmp", "stale");
    ASSERT_EQ(replace_state_file(file, "new"), std::nullopt);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A directory planted at the temporary name makes the save fail, and the old file stays.
    fs::create_directory(file.string() + ".tmp");
    fs::create_directory(file.string() + ".tmp/x");
    EXPECT_NE(replace_state_file(file, "newer"), std::nullopt);
    EXPECT_EQ(read_file(file), "new");
}

// Pieces are written in order and whole: across the batches one system call
// takes, around empty pieces, and on past a short write; a disk that fills
// up leaves a prefix and says so.
TEST(OsFile, WritePiecesKeepsOrderAcrossBatchesAndShortWrites) {
    TempDir dir;
    const std::string large(3 << 20, 'L');
    std::vector<std::string> small;
    for (int i = 0; i < 3000; ++i) small.push_back(i % 7 == 0 ? "" : "<" + std::to_string(i) + ">");
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
    };
    std::vector<Case> cases{{"none", {}}, {"only empty pieces", {"", "", ""}}, {"one piece", {"abc"}}};
    Case many{"more pieces than one call takes", {}};
    for (const auto& s : small) many.pieces.push_back(s);
    cases.push_back(many);
    Case mixed{"a large piece among small ones", {"{", large, "", "}"}};
    for (std::size_t i = 0; i < 1500; ++i) mixed.pieces.push_back(small[i]);
    mixed.pieces.push_back(large);
    cases.push_back(mixed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        for (auto piece : c.pieces) expected += piece;
        const fs::path file = dir.path() / "pieces";
        fs::remove(file);
        varn::util::Fd fd(varn::util::create_private_file(file));
        ASSERT_GE(fd.get(), 0) << std::strerror(errno);
        EXPECT_EQ(varn::util::write_pieces(fd.get(), c.pieces), 0);
        fd.reset();
        EXPECT_EQ(read_file(file), expected);
    }

    varn::testing::SmallDisk disk(1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path file = disk.path() / "pieces";
    varn::util::Fd fd(varn::util::create_private_file(file));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    EXPECT_EQ(varn::util::write_pieces(fd.get(), mixed.pieces), ENOSPC);
    fd.reset();
    const std::string kept = read_file(file);
    std::string expected;
    for (auto piece : mixed.pieces) expected += piece;
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(expected.compare(0, kept.size(), kept), 0) << "the file holds a prefix of the pieces";
}
