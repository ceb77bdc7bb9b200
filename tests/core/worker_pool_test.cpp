// The worker pool: its growth and end, and the places of long jobs.
#include "core/worker_pool.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varn {
namespace {

TEST(WorkerPool, RunsJobsConcurrentlyAndSurvivesThrowingJobs) {
    WorkerPool pool(3);
    EXPECT_EQ(pool.size(), 3u);
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool all_met = false;
    std::atomic<int> done{0};
    EXPECT_TRUE(pool.submit([] { throw std::runtime_error("a job that fails"); }));
    // Three jobs that only finish once all three run at the same time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pool.submit([&] {
            std::unique_lock lock(m);
            ++waiting;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 3; })) all_met = true;
            ++done;
            cv.notify_all();
        }));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == 3; }));
    EXPECT_TRUE(all_met);
}

// Jobs that block for long (a command process until its time-out) must not
// keep later jobs waiting: the pool grows while more wait than workers are
// free, and its spare workers end once idle.
TEST(WorkerPool, GrowsWhileJobsWaitAndShrinksBackWhenIdle) {
    constexpr int kJobs = 12;
    WorkerPool pool(2, 16);
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(pool.submit([&] {
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            --running;
            cv.notify_all();
        }));
    }
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == kJobs; }))
            << "all twelve blocking jobs running at once; running: " << running;
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 0; }))
            << "the jobs ending once released";
    }
    EXPECT_GE(pool.size(), std::size_t{kJobs});
    EXPECT_TRUE(varn::test::wait_for([&] { return pool.size() == 2; },
                                     WorkerPool::kSpareWorkerLinger + std::chrono::seconds(20)))
        << "the spare workers ending after lingering idle; workers: " << pool.size();
    // Joining the ended workers on the next job: the pool still runs it.
    std::atomic<bool> ran{false};
    EXPECT_TRUE(pool.submit([&] { ran = true; }));
    EXPECT_TRUE(varn::test::wait_for([&] { return ran.load(); }, std::chrono::seconds(20)))
        << "a job after the pool shrank";
}

TEST(WorkerPool, DestructionRunsEverythingQueuedFirst) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(1);
        std::mutex gate;
        std::unique_lock hold(gate);
        EXPECT_TRUE(pool.submit([&] {
            std::lock_guard g(gate);
            ++ran;
        }));
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(pool.submit([&] { ++ran; }));
        // A job queued by a job while the pool drains still runs.
        EXPECT_TRUE(pool.submit([&] {
            EXPECT_TRUE(pool.submit([&] { ++ran; }));
            ++ran;
        }));
        hold.unlock();
    }
    EXPECT_EQ(ran.load(), 53);
    EXPECT_GE(WorkerPool::default_size(), WorkerPool::kMinWorkers);
}

// Long jobs take at most their share of the workers, whatever order they
// come and go in; the program's pool keeps a reserve for everything else.
TEST(WorkerPool, LongJobsHoldAtMostTheirShare) {
    static_assert(WorkerPool::kMostLongJobs < WorkerPool::kMostBlockingWorkers);
    WorkerPool pool(1, 8, 3);
    std::vector<WorkerPool::LongHold> held;
    for (int i = 0; i < 3; ++i) {
        auto hold = pool.hold_for_long();
        ASSERT_TRUE(hold) << "place " << i;
        held.push_back(std::move(*hold));
    }
    EXPECT_FALSE(pool.hold_for_long()) << "a fourth long job";
    // A hold moved (into a list, out of an optional) is let go once.
    held.pop_back();
    auto again = pool.hold_for_long();
    ASSERT_TRUE(again) << "the place let go";
    EXPECT_FALSE(pool.hold_for_long());
    {
        WorkerPool::LongHold moved = std::move(*again);
        again.reset();
        EXPECT_FALSE(pool.hold_for_long()) << "the moved hold still holds";
    }
    EXPECT_TRUE(pool.hold_for_long()) << "the moved hold let go at its end";
    held.clear();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.hold_for_long()) << "each taken and let go at once";

    // Without a share of their own, long jobs may take every worker.
    WorkerPool lane(1);
    auto only = lane.hold_for_long();
    EXPECT_TRUE(only);
    EXPECT_FALSE(lane.hold_for_long());
}

}  // namespace
}  // namespace varn
