// The worker pool where the system has no room for another thread: the
// task limit of the program's group reached (by the program's commands, or
// by another program's processes in that group).
#include "core/worker_pool.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

constexpr auto kStepBound = 20s;

bool write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

long read_count(const fs::path& file) {
    long n = -1;
    std::istringstream(read_file(file)) >> n;
    return n;
}

long threads_of_this_process() {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// A pids group of the test's own around this whole process, whose limit the
// test sets: the system then has room for just so many more threads of
// ours. Its end puts the process back where it was and removes the group.
class TaskLimit {
public:
    // None, with the reason in `why`, where no pids controller can be had
    // (none mounted, or no right to make a group and move into it).
    static std::unique_ptr<TaskLimit> around_this_process(std::string& why) {
        auto limit = std::unique_ptr<TaskLimit>(new TaskLimit);
        if (!limit->find_hierarchy()) {
            why = "no pids controller here";
            return nullptr;
        }
        limit->group_ = limit->mount_ / ("varn-pool-test-" + std::to_string(getpid()));
        std::error_code ec;
        if (!fs::create_directory(limit->group_, ec)) {
            why = "no pids group can be made here: " + ec.message();
            return nullptr;
        }
        if (!write_text(limit->group_ / "cgroup.procs", std::to_string(getpid()))) {
            why = "this process cannot move into a pids group of its own";
            return nullptr;
        }
        return limit;
    }

    // Room for `more` threads besides those this process has now, once the
    // threads that ended have left the group's count.
    void room_for(long more) {
        long now = -1;
        EXPECT_TRUE(test::wait_for(
            [&] {
                now = read_count(group_ / "pids.current");
                return now == threads_of_this_process();
            },
            kStepBound))
            << "the group's count settling on this process's threads; it counts " << now;
        ASSERT_TRUE(write_text(group_ / "pids.max", std::to_string(now + more)));
    }
    void lift() { ASSERT_TRUE(write_text(group_ / "pids.max", "max")); }

    ~TaskLimit() {
        if (group_.empty()) return;
        write_text(group_ / "pids.max", "max");
        write_text(home_ / "cgroup.procs", std::to_string(getpid()));
        // The threads that ended may still be counted there a moment.
        test::wait_for([&] { return rmdir(group_.c_str()) == 0 || errno != EBUSY; }, kStepBound);
    }

private:
    TaskLimit() = default;

    // A cgroup v2 hierarchy whose root gives its groups the pids
    // controller, else the v1 pids hierarchy; and this process's group there.
    bool find_hierarchy() {
        std::istringstream mounts(read_file("/proc/self/mountinfo"));
        fs::path v1, v2;
        for (std::string line; std::getline(mounts, line);) {
            const auto dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
            std::string id, parent, devices, root, mount_point, options, type, source, super;
            head >> id >> parent >> devices >> root >> mount_point;
            tail >> type >> source >> super;
            if (root != "/") continue;
            if (type == "cgroup2") {
                std::istringstream controllers(read_file(fs::path(mount_point) / "cgroup.subtree_control"));
                for (std::string c; controllers >> c;)
                    if (c == "pids") v2 = mount_point;
            } else if (type == "cgroup" && ("," + super + ",").find(",pids,") != std::string::npos) {
                v1 = mount_point;
            }
        }
        std::istringstream groups(read_file("/proc/self/cgroup"));
        for (std::string line; std::getline(groups, line);) {
            // "ID:CONTROLLERS:PATH"; v2's has no controllers.
            const auto first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const fs::path path = fs::path(line.substr(second + 1)).relative_path();
            if (!v2.empty() && controllers.empty()) {
                mount_ = v2;
                home_ = v2 / path;
                return true;
            }
            if (!v1.empty() && ("," + controllers + ",").find(",pids,") != std::string::npos) {
                mount_ = v1;
                home_ = v1 / path;
            }
        }
        return !mount_.empty();
    }

    fs::path mount_, home_, group_;
};

// Jobs that wait for the test's word, as commands wait for their process.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0}, left{0};

    void pass() {
        ++entered;
        std::unique_lock lock(m);
        cv.wait_for(lock, 60s, [&] { return open; });
        ++left;
    }
    void open_now() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// A submit takes the job or refuses it, never both; a start that failed
// leaves nothing behind, and the pool grows to its most again once the
// system has room; its end joins only threads that ran.
TEST(WorkerPoolTaskLimit, AStartThatFailsTakesOrRefusesAndLeavesNothingBehind) {
    std::string why;
    auto limit = TaskLimit::around_this_process(why);
    if (!limit) GTEST_SKIP() << why;
    const long before = threads_of_this_process();

    // No room at all: the pool has no worker, so a job is refused, with the
    // system's word, and never runs, also once there is room again.
    std::atomic<int> refused_ran{0};
    {
        ASSERT_NO_FATAL_FAILURE(limit->room_for(0));
        WorkerPool empty(2, 8);
        EXPECT_EQ(empty.size(), 0u);
        Done taken = empty.submit([&] { ++refused_ran; });
        ASSERT_FALSE(taken) << "a job taken that no worker can run";
        EXPECT_EQ(taken.error(), util::fill_text(kNoWorkerText, {util::os_error_text(EAGAIN)}));
        ASSERT_NO_FATAL_FAILURE(limit->lift());
        std::atomic<bool> ran{false};
        EXPECT_TRUE(empty.submit([&] { ran = true; }));
        EXPECT_TRUE(test::wait_for([&] { return ran.load(); }, kStepBound)) << "a job once there is room";
    }
    EXPECT_EQ(refused_ran.load(), 0) << "the refused job ran after all";

    // Room for a few workers and more blocking jobs: every job is taken, the
    // workers that started run the first, and the pool counts only them.
    constexpr long kRoom = 6;
    constexpr std::size_t kMost = 24;
    Gate gate;
    {
        ASSERT_NO_FATAL_FAILURE(limit->room_for(kRoom));
        WorkerPool pool(2, kMost);
        for (std::size_t i = 0; i + 1 < kMost; ++i) EXPECT_TRUE(pool.submit([&] { gate.pass(); })) << "job " << i;
        EXPECT_TRUE(test::wait_for([&] { return gate.entered == kRoom; }, kStepBound))
            << "the first jobs running on the workers there was room for; running: " << gate.entered;
        EXPECT_EQ(pool.size(), static_cast<std::size_t>(kRoom)) << "a place kept for a thread that never started";
        EXPECT_EQ(threads_of_this_process() - before, kRoom);

        // Room again: the jobs that waited start, and so does a quick one,
        // which takes the pool's last place while all the others still wait.
        ASSERT_NO_FATAL_FAILURE(limit->lift());
        std::atomic<bool> quick{false};
        EXPECT_TRUE(pool.submit([&] { quick = true; }));
        EXPECT_TRUE(test::wait_for([&] { return quick.load(); }, kStepBound))
            << "a quick job beside blocking ones, once there is room; workers: " << pool.size();
        EXPECT_TRUE(test::wait_for([&] { return gate.entered == static_cast<int>(kMost) - 1; }, kStepBound))
            << "every blocking job running at once; running: " << gate.entered;
        EXPECT_EQ(pool.size(), kMost);
        EXPECT_EQ(gate.left.load(), 0);
        gate.open_now();
    }
    // The end ran every job and joined every worker.
    EXPECT_EQ(gate.left.load(), static_cast<int>(kMost) - 1);
    EXPECT_TRUE(test::wait_for([&] { return threads_of_this_process() == before; }, kStepBound));
}

}  // namespace
}  // namespace varn
