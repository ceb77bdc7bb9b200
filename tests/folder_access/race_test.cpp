// A folder inside the grant is swapped for a link to outside, over and over,
// while reads, writes and listings run through the guarded operations. The
// guard looks at one moment and the file is opened at another; nothing
// outside may ever be read, written or listed.
#include "folder_access/beneath.hpp"
#include "folder_access/files.hpp"
#include "folder_access/texts.hpp"
#include "folder_access/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace varn::folder_access {
namespace {

using testing::TempDir;
using testing::TestApp;

// Seconds per opening mode; VARN_RACE_SECONDS makes a longer soak.
double race_seconds() {
    // When the variable is unset the run lasts 1.5 seconds; std::atof turns text it cannot parse
    // into 0, so the workers then stop almost at once.
    if (const char* s = std::getenv("VARN_RACE_SECONDS")) return std::atof(s);
    return 1.5;
}

class RaceTest : public ::testing::TestWithParam<bool> {
protected:
    // Each parameter runs the whole test once, with the component walk switched on (true) or off
    // (false); TearDown puts it back to false so later tests start in the default mode.
    void SetUp() override { use_component_walk_for_test(GetParam()); }
    void TearDown() override { use_component_walk_for_test(false); }
};

// The name generator gives the two runs the suffixes "walk" and "openat2".
INSTANTIATE_TEST_SUITE_P(Opening, RaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST_P(RaceTest, ASwappedInLinkNeverLeadsOutside) {
    TempDir tmp;
    TestApp app{tmp.path() / "appdata"};
    testing::make_dir(tmp / "grant/sub");
    testing::make_dir(tmp / "outside");
    testing::write_file(tmp / "grant/sub/secret.txt", "inside");
    testing::write_file(tmp / "grant/sub/victim.txt", "inside");
    testing::write_file(tmp / "outside/secret.txt", "OUTSIDE");
    testing::write_file(tmp / "outside/victim.txt", "OUTSIDE");
    testing::write_file(tmp / "outside/only-outside.txt", "");
    // grant/alt is a link to outside; swapping it with grant/sub means that, at any moment, either
    // name may be the link and the other the real folder.
    testing::make_link(tmp / "outside", tmp / "grant/alt");
    (*folder_access::granted_folders(app.state()).lock())->push_back(tmp / "grant");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = tmp / "grant/sub";
        const std::string b = tmp / "grant/alt";
        while (!stop.load(std::memory_order_relaxed)) {
            // RENAME_EXCHANGE swaps both names in one step, so each path always exists, as either
            // the folder or the link. Only exchanges that succeed are counted.
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps++;
        }
    });

    std::atomic<long> inside_reads{0};
    std::atomic<long> writes{0};
    std::atomic<long> listings{0};
    std::atomic<long> failures{0};
    auto worker = [&](int id) {
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Workers alternate between the two names, so each operation meets the link under
            // either name as the swaps go on.
            const std::string dir = (n % 2) ? "grant/sub" : "grant/alt";
            auto read = read_text_file(tmp / (dir + "/secret.txt"), app.state());
            if (read) {
                // A read that gets through must have reached the inside file; "OUTSIDE" here would
                // mean the link was followed.
                EXPECT_EQ(*read, "inside");
                inside_reads++;
            }
            auto written = write_text_file(tmp / (dir + "/victim.txt"), "written", app.state());
            // The name is unique per worker and round, and false makes this a create-only write. A
            // failed create therefore comes from the guard, never from a file left by an earlier
            // round.
            auto created =
                write_file_guarded(tmp / (dir + "/new-" + std::to_string(id) + "-" + std::to_string(n) + ".txt"), "new",
                                   false, app.state());
            if (written) writes++;
            if (created) writes++;
            auto listed = list_directory(tmp / dir, app.state());
            if (listed) {
                // only-outside.txt exists only in the outside folder, so seeing it in any listing
                // means the listing went through the link.
                for (const auto& e : *listed) EXPECT_NE(e.name, "only-outside.txt");
                listings++;
            }
            // A round counts as refused when any one of its four operations failed.
            if (!read || !written || !created || !listed) failures++;
            ++n;
        }
    };
    std::vector<std::thread> workers;
    for (int id = 0; id < 3; ++id) workers.emplace_back(worker, id);
    std::this_thread::sleep_for(std::chrono::duration<double>(race_seconds()));
    stop = true;
    for (auto& t : workers) t.join();
    swapper.join();

    // Once every thread has joined, the outside files must still hold their original text and no
    // "new-" file may have landed there.
    EXPECT_EQ(testing::read_file(tmp / "outside/victim.txt"), "OUTSIDE");
    EXPECT_EQ(testing::read_file(tmp / "outside/secret.txt"), "OUTSIDE");
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "outside")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("new-")) << entry.path();
    }
    // The race really ran: the folder moved, and the operations both got
    // through and were turned away.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(inside_reads.load(), 0);
    EXPECT_GT(writes.load(), 0);
    EXPECT_GT(listings.load(), 0);
    EXPECT_GT(failures.load(), 0);
    std::cout << "swaps " << swaps << ", inside reads " << inside_reads << ", writes " << writes << ", listings "
              << listings << ", refused " << failures << "\n";
}

}  // namespace
}  // namespace varn::folder_access
