#include "desktop/preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace varn::desktop {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TempImage, NeverWritesThroughAPlantedNameAndIsPrivate) {
    const auto dir = std::filesystem::temp_directory_path() / ("varn-temp-image-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    const char* old = std::getenv("TMPDIR");
    setenv("TMPDIR", dir.c_str(), 1);
    // Links under the names of the coming milliseconds, pointing at the victim.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (long long ms = now; ms < now + 200; ++ms) {
        std::filesystem::create_symlink(victim, dir / ("varn-preview-" + std::to_string(ms) + ".png"));
    }
    auto path = write_temp_image("varn-preview-", "\x89PNG bytes");
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_FALSE(std::filesystem::is_symlink(*path));
    EXPECT_EQ(read_file(*path), "\x89PNG bytes");
    EXPECT_EQ(read_file(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two writes in the same millisecond get two files.
    auto a = write_temp_image("varn-clash-", "a");
    auto b = write_temp_image("varn-clash-", "b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(read_file(*a), "a");
    if (old)
        setenv("TMPDIR", old, 1);
    else
        unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
}

TEST(Preview, RefusesWhatIsNoPngDataUrl) {
    EXPECT_EQ(preview_screenshot("data:image/jpeg;base64,AAAA").error(), "截图数据格式无效。");
    EXPECT_EQ(preview_screenshot("data:image/png;base64,AAA").error(), "截图数据无法解码。");
}

}  // namespace
}  // namespace varn::desktop
