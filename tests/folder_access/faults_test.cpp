// The grant file and the file writes under real faults: damaged and special
// files where the grant file should be, folders that cannot be granted now,
// saves that fail, and a disk that is full or read-only. Each case checks the
// state after the fault and after a restart (a fresh load from disk).
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/texts.hpp"
#include "folder_access/test_support.hpp"
#include "util/small_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varn::folder_access {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;
using Folders = std::vector<std::string>;

const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kReadOnly = "Read-only file system (os error 30)";

Result<std::optional<std::string>> choose(TestApp& app, const std::string& folder) {
    app.dialogs_.folders.push_back(folder);
    Result<std::optional<std::string>> answer = std::unexpected(std::string("not answered"));
    choose_folder(app, app.state(), [&](Result<std::optional<std::string>> r) { answer = std::move(r); });
    return answer;
}

// The program as it starts again: a fresh state loaded from the same data folder.
// Its lines on standard error are checked where they matter.
Folders restart(const fs::path& data) {
    TestApp fresh{data};
    ::testing::internal::CaptureStderr();
    Folders loaded = load_granted_folders(fresh);
    ::testing::internal::GetCapturedStderr();
    return loaded;
}

std::vector<fs::path> set_aside_copies(const fs::path& data) {
    return testing::entries_starting_with(data, std::string(kGrantFileName) + ".corrupt-");
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".varn-write-") || name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

class GrantFileFaults : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"a", "b", "c", "outside"}) testing::make_dir(tmp / d);
        testing::make_dir(data.string());
    }
    fs::path file() const { return data / kGrantFileName; }

    TempDir tmp;
    fs::path data = tmp.path() / "appdata";
};

// Whatever stands where the grant file should be and cannot be read as a
// list is moved aside and said on standard error; start-up neither waits
// nor reads without end, and the next grant cannot overwrite it.
TEST_F(GrantFileFaults, ADamagedFileIsSetAsideAndSurvivesTheNextGrant) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::string a = "\"" + (tmp / "a") + "\"";
    const std::vector<Case> cases = {
        {"truncated", [&](const fs::path& f) { testing::write_file(f, "[" + a + ",\n  \"/ho"); }},
        {"a non-string entry", [&](const fs::path& f) { testing::write_file(f, "[" + a + ", 1]"); }},
        {"an object", [&](const fs::path& f) { testing::write_file(f, "{\"a\":" + a + "}"); }},
        {"junk", [](const fs::path& f) { testing::write_file(f, std::string("\0\x01junk", 6)); }},
        {"a directory",
         [](const fs::path& f) {
             testing::make_dir(f.string());
             testing::write_file((f / "inside").string(), "x");
         }},
        {"a fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"far too large",
         [](const fs::path& f) {
             testing::write_file(f, "[");
             fs::resize_file(f, kGrantFileMaxBytes + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        testing::make_dir(data.string());
        c.plant(file());
        ::testing::internal::CaptureStderr();
        TestApp app{data};
        EXPECT_TRUE(load_granted_folders(app).empty());
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string(kGrantFileName) + " is damaged"), std::string::npos) << log;

        EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
        const auto aside = set_aside_copies(data);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(log.find(aside[0].string()), std::string::npos) << log;

        ASSERT_EQ(choose(app, tmp / "b").value(), tmp / "b");
        EXPECT_EQ(testing::read_file(file().string()), "[\n  \"" + (tmp / "b") + "\"\n]");
        EXPECT_EQ(set_aside_copies(data), aside);
        EXPECT_EQ(restart(data), (Folders{tmp / "b"}));
    }
}

// Entries that grant nothing now stay listed and in the file until the user
// revokes them: a folder that is gone (an unplugged drive), one swapped for
// a link to another folder (never granted at the link's target), and one
// that is now a file.
TEST_F(GrantFileFaults, EntriesThatCannotBeGrantedNowStayUntilRevoked) {
    testing::write_file(tmp / "outside/secret.txt", "secret");
    testing::write_file(tmp / "a/in.txt", "in");
    testing::make_dir(tmp / "swapped");
    testing::make_dir(tmp / "was_dir");
    TestApp app{data};
    testing::make_dir(tmp / "gone_later");
    for (const char* d : {"gone_later", "a", "swapped", "was_dir"}) ASSERT_TRUE(choose(app, tmp / d));
    const Folders stored = {tmp / "gone_later", tmp / "a", tmp / "swapped", tmp / "was_dir"};

    fs::remove(tmp / "gone_later");
    fs::remove(tmp / "swapped");
    testing::make_link(tmp / "outside", tmp / "swapped");
    fs::remove(tmp / "was_dir");
    testing::write_file(tmp / "was_dir", "now a file");

    ::testing::internal::CaptureStderr();
    TestApp started{data};
    Folders loaded = load_granted_folders(started);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, stored);
    for (const char* d : {"gone_later", "swapped", "was_dir"}) EXPECT_NE(log.find(tmp / d), std::string::npos) << log;
    **folder_access::granted_folders(started.state()).lock() = loaded;

    GrantList& grants = folder_access::granted_folders(started.state());
    EXPECT_EQ(authorize_path(grants, tmp / "a/in.txt").value(), tmp / "a/in.txt");
    EXPECT_EQ(authorize_path(grants, tmp / "swapped/secret.txt").error(), kPathNotGranted);
    EXPECT_EQ(authorize_path(grants, tmp / "swapped").error(), kPathNotGranted);
    EXPECT_EQ(resolve_write_target(grants, tmp / "swapped/new.txt").error(), kTargetFolderNotGranted);
    EXPECT_EQ(authorize_path(grants, tmp / "was_dir").error(), kPathNotGranted);
    EXPECT_TRUE(authorize_path(grants, tmp / "gone_later").error().starts_with(kCannotAccessPrefix));
    EXPECT_EQ(list_grants(started.state()).value(), stored);

    // Another change keeps them in the file; only a revoke removes one.
    ASSERT_TRUE(choose(started, tmp / "c"));
    EXPECT_EQ(restart(data), (Folders{tmp / "gone_later", tmp / "a", tmp / "swapped", tmp / "was_dir", tmp / "c"}));
    ASSERT_TRUE(revoke_folder(tmp / "swapped", started, started.state()));
    EXPECT_EQ(restart(data), (Folders{tmp / "gone_later", tmp / "a", tmp / "was_dir", tmp / "c"}));

    // The drive is back: granted again after the next start.
    testing::make_dir(tmp / "gone_later");
    TestApp again{data};
    **folder_access::granted_folders(again.state()).lock() = restart(data);
    EXPECT_EQ(authorize_path(folder_access::granted_folders(again.state()), tmp / "gone_later").value(),
              tmp / "gone_later");
}

// A save that fails changes neither the live list nor the file: a revoke
// that answers an error leaves the folder granted now and after a restart,
// a grant that answers an error grants nothing.
TEST_F(GrantFileFaults, AFailedSaveChangesNeitherTheListNorTheFile) {
    TestApp app{data};
    ASSERT_TRUE(choose(app, tmp / "a"));
    ASSERT_TRUE(choose(app, tmp / "b"));
    const auto before = testing::read_file(file().string());
    // A folder with content where the save puts its temporary file.
    testing::make_dir(file().string() + ".tmp/x");

    EXPECT_FALSE(revoke_folder(tmp / "a", app, app.state()));
    EXPECT_FALSE(choose(app, tmp / "c"));
    EXPECT_EQ(list_grants(app.state()).value(), (Folders{tmp / "a", tmp / "b"}));
    EXPECT_TRUE(authorize_path(folder_access::granted_folders(app.state()), tmp / "a"));
    EXPECT_FALSE(authorize_path(folder_access::granted_folders(app.state()), tmp / "c"));
    EXPECT_EQ(testing::read_file(file().string()), before);
    EXPECT_EQ(restart(data), (Folders{tmp / "a", tmp / "b"}));

    fs::remove_all(file().string() + ".tmp");
    ASSERT_TRUE(revoke_folder(tmp / "a", app, app.state()));
    EXPECT_EQ(restart(data), (Folders{tmp / "b"}));
}

TEST_F(GrantFileFaults, AFullOrReadOnlyDiskFailsTheChangeAndKeepsTheGrants) {
    testing::SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path on_disk = disk.path() / "appdata";
    TestApp app{on_disk};
    ASSERT_TRUE(choose(app, tmp / "a"));
    const auto before = testing::read_file((on_disk / kGrantFileName).string());

    disk.fill();
    EXPECT_EQ(choose(app, tmp / "b").error(), kNoSpace);
    EXPECT_EQ(revoke_folder(tmp / "a", app, app.state()).error(), kNoSpace);
    EXPECT_EQ(list_grants(app.state()).value(), (Folders{tmp / "a"}));
    EXPECT_EQ(testing::read_file((on_disk / kGrantFileName).string()), before);
    EXPECT_TRUE(leftovers(on_disk).empty());
    EXPECT_EQ(restart(on_disk), (Folders{tmp / "a"}));

    fs::remove(disk.path() / ".filler");
    disk.set_read_only(true);
    EXPECT_EQ(revoke_folder(tmp / "a", app, app.state()).error(), kReadOnly);
    EXPECT_EQ(list_grants(app.state()).value(), (Folders{tmp / "a"}));
    EXPECT_EQ(restart(on_disk), (Folders{tmp / "a"}));
    disk.set_read_only(false);
    ASSERT_TRUE(revoke_folder(tmp / "a", app, app.state()));
    EXPECT_TRUE(restart(on_disk).empty());
}

// ---- File writes --------------------------------------------------------

class FileWriteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
        (*folder_access::granted_folders(app.state()).lock())->push_back(disk.path());
        testing::write_file(at("old.txt"), "old content");
        ASSERT_EQ(::chmod(at("old.txt").c_str(), 0640), 0);
    }
    std::string at(const std::string& name) const { return (disk.path() / name).string(); }
    mode_t mode(const std::string& name) const {
        struct stat st {};
        ::stat(at(name).c_str(), &st);
        return st.st_mode & 07777;
    }

    testing::SmallDisk disk{256 * 1024};
    TempDir tmp;
    TestApp app{tmp.path() / "appdata"};
};

// The old file is exactly as it was after a failed replace, no temporary
// file is left behind, and a failed new file leaves no name at all.
TEST_F(FileWriteFaults, AFullOrReadOnlyDiskLeavesTheOldFileAsItWas) {
    const std::string content(16 * 1024, 'n');
    struct Case {
        const char* name;
        std::function<Done()> write;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"write_text_file", [&] { return write_text_file(at("old.txt"), content, app.state()); },
         std::string(kWriteFailedPrefix) + kNoSpace},
        {"fs.write approved", [&] { return write_file_guarded(at("old.txt"), content, true, app.state()); },
         std::string(kWriteFailedPrefix) + kNoSpace},
        {"fs.write of a new file", [&] { return write_file_guarded(at("new.txt"), content, false, app.state()); },
         std::string(kWriteFailedPrefix) + kNoSpace},
        {"write_text_file of a new file", [&] { return write_text_file(at("new.txt"), content, app.state()); },
         std::string(kWriteFailedPrefix) + kNoSpace},
    };
    disk.fill();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write().error(), c.error);
        EXPECT_EQ(testing::read_file(at("old.txt")), "old content");
        EXPECT_EQ(mode("old.txt"), 0640u);
        EXPECT_FALSE(fs::exists(at("new.txt")));
        EXPECT_TRUE(leftovers(disk.path()).empty());
    }

    disk.set_read_only(true);
    EXPECT_EQ(write_text_file(at("old.txt"), "x", app.state()).error(), std::string(kWriteFailedPrefix) + kReadOnly);
    EXPECT_EQ(testing::read_file(at("old.txt")), "old content");
    disk.set_read_only(false);

    // With room again the file is replaced whole and keeps its permission bits.
    fs::remove(disk.path() / ".filler");
    ASSERT_TRUE(write_text_file(at("old.txt"), content, app.state()));
    EXPECT_EQ(testing::read_file(at("old.txt")), content);
    EXPECT_EQ(mode("old.txt"), 0640u);
    EXPECT_TRUE(leftovers(disk.path()).empty());
}

// ---- Listings -------------------------------------------------------------

// A folder far larger than any listing a page can use is refused with a
// message rather than read into memory whole; the rest of the folder tree
// stays listable.
TEST(Listings, AListingStopsAtItsMemoryBound) {
    TempDir tmp;
    TestApp app{tmp.path() / "appdata"};
    testing::make_dir(tmp / "data/huge");
    testing::make_dir(tmp / "data/small");
    (*folder_access::granted_folders(app.state()).lock())->push_back(tmp / "data");
    testing::write_file(tmp / "data/one", "");
    // Each entry costs two names, a path and the per-entry overhead.
    const std::string stem(240, 'n');
    const std::size_t name = stem.size() + 6;
    const std::size_t cost = 2 * name + (tmp / "data/huge/").size() + name + kListEntryOverheadBytes;
    const std::size_t count = kListMaxBytes / cost + 1;
    for (std::size_t k = 0; k < count; ++k) {
        std::string suffix = std::to_string(k);
        suffix.insert(0, 6 - suffix.size(), '0');
        ASSERT_EQ(::link((tmp / "data/one").c_str(), (tmp / ("data/huge/" + stem + suffix)).c_str()), 0);
    }
    EXPECT_EQ(list_directory(tmp / "data/huge", app.state()).error(), kListTooLarge);
    ASSERT_EQ(::unlink((tmp / ("data/huge/" + stem + "000000")).c_str()), 0);
    auto listed = list_directory(tmp / "data/huge", app.state());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), count - 1);
    EXPECT_TRUE(list_directory(tmp / "data", app.state()));
}

}  // namespace
}  // namespace varn::folder_access
