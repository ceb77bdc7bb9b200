// The device id file under faults: whatever stands under its name, the
// command answers at once with an id that a restart answers again, and a
// disk that cannot take a new id fails the call without leaving half an id.
#include "agent_runtime/commands.hpp"
#include "support.hpp"
#include "util/small_disk.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace varn::agent_runtime {
namespace {

namespace fs = std::filesystem;

// Calls agent_device_info with an empty ToolTable and returns its deviceId. It returns an empty
// string after reporting the failure.
std::string device_id(App& app) {
    auto info = agent_device_info(app, ToolTable{});
    EXPECT_TRUE(info) << info.error();
    return info ? (*info)["deviceId"].get<std::string>() : std::string();
}

// Each case plants something at the id file's path before the app starts. The command must answer
// with a new prefixed id, leave a regular file holding exactly that id, and return the same id
// from a second app over the same folder.
TEST(DeviceIdFaults, ADamagedOrSpecialFileGivesANewIdThatLasts) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"truncated to nothing", [](const fs::path& f) { test::write_file(f, ""); }},
        {"junk", [](const fs::path& f) { test::write_file(f, std::string("\0\xff junk", 7)); }},
        {"a directory",
         [](const fs::path& f) {
             fs::create_directories(f);
             test::write_file(f / "x", "x");
         }},
        {"a fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"far too large",
         [](const fs::path& f) {
             test::write_file(f, "tarvo-1-1");
             // Pads the short text with zero bytes to 1 MiB, so the content is far past any
             // accepted id length.
             fs::resize_file(f, 1 << 20);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir / "tarvo-device-id.txt";
        c.plant(file);
        test::TestApp app(dir.path());
        const std::string id = device_id(app);
        EXPECT_TRUE(id.starts_with("tarvo-")) << id;
        // symlink_status is used so that a link to /dev/zero still in place would fail; the link
        // must have been replaced by a file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(test::read_file(file), id);
        test::TestApp restarted(dir.path());
        EXPECT_EQ(device_id(restarted), id);
    }
}

// The test runs on a 64 KiB disk and is skipped where one cannot be mounted. Each failure must
// keep the old, invalid content untouched.
TEST(DeviceIdFaults, AFullOrReadOnlyDiskFailsWithoutHalfAnId) {
    testing::SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path file = disk.path() / "tarvo-device-id.txt";
    test::TestApp app(disk.path());
    test::write_file(file, "bad id");
    disk.fill();
    EXPECT_EQ(agent_device_info(app, ToolTable{}).error(), "No space left on device (os error 28)");
    EXPECT_EQ(test::read_file(file), "bad id");

    // Frees the filler's space so the next failure comes from the read-only flag.
    fs::remove(disk.path() / ".filler");
    disk.set_read_only(true);
    EXPECT_EQ(agent_device_info(app, ToolTable{}).error(), "Read-only file system (os error 30)");
    EXPECT_EQ(test::read_file(file), "bad id");
    disk.set_read_only(false);

    // With the disk writable, a fresh id replaces the bad one and no .tmp file is left in the
    // folder.
    const std::string id = device_id(app);
    EXPECT_TRUE(id.starts_with("tarvo-"));
    EXPECT_EQ(test::read_file(file), id);
    for (const auto& e : fs::directory_iterator(disk.path())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

}  // namespace
}  // namespace varn::agent_runtime
