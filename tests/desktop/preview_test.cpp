#include "desktop/preview.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace varn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using varn::testing::read_file;
using varn::testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TempImage, NeverWritesThroughAPlantedNameAndIsPrivate) {
    TempDir temp;
    const auto dir = temp.path();
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    // Links under the names of the coming milliseconds, pointing at the victim.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (long long ms = now; ms < now + 200; ++ms) {
        fs::create_symlink(victim, dir / ("varn-preview-" + std::to_string(ms) + ".png"));
    }
    auto path = write_temp_image(dir, "varn-preview-", "\x89PNG bytes");
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(read_file(*path), "\x89PNG bytes");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(mode_of(*path), 0600u);
    // Two writes in the same millisecond get two files.
    auto a = write_temp_image(dir, "varn-clash-", "a");
    auto b = write_temp_image(dir, "varn-clash-", "b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(read_file(*a), "a");
}

TEST(Preview, RefusesWhatIsNoPngDataUrl) {
    TempDir data;
    Previews previews;
    int opened = 0;
    const auto open = [&](const std::string&) -> Done {
        ++opened;
        return {};
    };
    EXPECT_EQ(previews.show(data.path(), "data:image/jpeg;base64,AAAA", open).error(), "截图数据格式无效。");
    EXPECT_EQ(previews.show(data.path(), "data:image/png;base64,AAA", open).error(), "截图数据无法解码。");
    EXPECT_EQ(opened, 0);
}

// A burst of previews from a page: a few start a viewer, the rest are
// refused until the span has passed; the files sit in the program's own
// private folder, only the newest stay, and none is left once removed.
TEST(Preview, BurstsAreLimitedAndOnlyTheNewestFilesStay) {
    TempDir data;
    Previews previews;
    std::vector<std::string> opened;
    const auto open = [&](const std::string& path) -> Done {
        opened.push_back(path);
        return {};
    };
    const std::string png = "data:image/png;base64,iVBORw0KGgo=";
    auto t = OpenLimiter::Clock::now();
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        auto r = previews.show(data.path(), png, open, t);
        if (!r) {
            EXPECT_EQ(r.error(), kTooManyPreviews);
            ++refused;
        }
    }
    EXPECT_EQ(opened.size(), kOutsideOpenLimit);
    EXPECT_EQ(refused, 20 - static_cast<int>(kOutsideOpenLimit));

    const auto folder = data.path() / "previews";
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const auto& path : opened) {
        EXPECT_EQ(fs::path(path).parent_path(), folder);
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("varn-preview-")) << path;
        EXPECT_EQ(mode_of(path), 0600u) << path;
        EXPECT_EQ(read_file(path), "\x89PNG\r\n\x1a\n");
    }
    // Over many spans, no more files than are kept.
    for (int span = 1; span <= 10; ++span) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(previews.show(data.path(), png, open, t + span * kOutsideOpenSpan));
    }
    // The files left are those of the newest previews.
    std::vector<std::string> newest;
    for (auto it = opened.end() - kKeptPreviews; it != opened.end(); ++it)
        newest.push_back(fs::path(*it).filename().string());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(names_in(folder), newest);
    EXPECT_EQ(remove_previews(data.path()), static_cast<int>(kKeptPreviews));
    EXPECT_TRUE(names_in(folder).empty());
}

// The folder is made private again, and one that is not ours (a link
// planted in its place) is refused rather than written through.
TEST(Preview, TheFolderIsPrivateAndNeverALink) {
    TempDir data;
    const auto folder = data.path() / "previews";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    auto made = preview_folder(data.path());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(folder), 0700u);

    TempDir other;
    TempDir planted;
    fs::create_directory_symlink(other.path(), planted.path() / "previews");
    Previews previews;
    auto r = previews.show(planted.path(), "data:image/png;base64,", [](const std::string&) -> Done { return {}; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(kPreviewSaveFailedPrefix)) << r.error();
    EXPECT_TRUE(names_in(other.path()).empty());
}

// The clean-up at start and exit leaves a link in the folder's place alone:
// nothing in what it points to is removed, previews' names included, and
// the link stays. The real folder's previews go, and only they.
TEST(Preview, CleanUpNeverFollowsALink) {
    TempDir target;
    for (const char* name : {"varn-preview-1.png", "varn-preview-2.png", "notes.txt"})
        std::ofstream(target.path() / name) << "keep";
    TempDir planted;
    fs::create_directory_symlink(target.path(), planted.path() / "previews");
    EXPECT_EQ(remove_previews(planted.path()), 0);
    EXPECT_EQ(names_in(target.path()),
              (std::vector<std::string>{"notes.txt", "varn-preview-1.png", "varn-preview-2.png"}));
    EXPECT_TRUE(fs::is_symlink(planted.path() / "previews"));

    TempDir data;
    const auto folder = data.path() / "previews";
    fs::create_directory(folder);
    for (const char* name : {"varn-preview-1.png", "varn-preview-2.png", "varn-preview-3.txt", "other.png"})
        std::ofstream(folder / name) << "x";
    // A link among the previews goes itself; its target stays.
    fs::create_symlink(target.path() / "notes.txt", folder / "varn-preview-4.png");
    EXPECT_EQ(remove_previews(data.path()), 3);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.png", "varn-preview-3.txt"}));
    EXPECT_EQ(read_file(target.path() / "notes.txt"), "keep");
    EXPECT_EQ(remove_previews(data.path() / "missing"), 0);
}

}  // namespace
}  // namespace varn::desktop
