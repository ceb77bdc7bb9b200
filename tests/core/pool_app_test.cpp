// The worker pool and the windowless application handle.
#include "core/headless_app.hpp"
#include "core/worker_pool.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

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
    // This job throws before the three gated ones. They must still run to completion, so a
    // throwing job must end neither its worker nor the pool.
    pool.submit([] { throw std::runtime_error("a job that fails"); });
    // Three jobs that only finish once all three run at the same time.
    for (int i = 0; i < 3; ++i) {
        // Each job raises waiting and then waits for it to reach 3. With three workers, that
        // succeeds only if all three jobs hold a worker at the same time; otherwise the wait times
        // out after 20 seconds and all_met stays false.
        pool.submit([&] {
            std::unique_lock lock(m);
            ++waiting;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 3; })) all_met = true;
            ++done;
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    // wait_for releases m while it waits, which is what lets the jobs take it; it wakes on each
    // notify and checks done.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == 3; }));
    EXPECT_TRUE(all_met);
}

// Jobs that block for long (a command process until its time-out) must not
// keep later jobs waiting: the pool grows while more wait than workers are
// free, and its spare workers end once idle.
TEST(WorkerPool, GrowsWhileJobsWaitAndShrinksBackWhenIdle) {
    constexpr int kJobs = 12;
    // The pool starts with 2 workers and may grow to 16. Twelve jobs blocked together need it to
    // grow to at least twelve.
    WorkerPool pool(2, 16);
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    for (int i = 0; i < kJobs; ++i) {
        pool.submit([&] {
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            --running;
            cv.notify_all();
        });
    }
    {
        std::unique_lock lock(m);
        // All twelve running at once is only possible if the pool started extra workers while jobs
        // were still queued.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == kJobs; }))
            << "all twelve blocking jobs running at once; running: " << running;
        // release is set under m and every job is woken, so each one returns from its wait and
        // lowers running.
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 0; }))
            << "the jobs ending once released";
    }
    // Right after the jobs end, the extra workers still count, because they stay idle for
    // kSpareWorkerLinger before ending.
    EXPECT_GE(pool.size(), std::size_t{kJobs});
    // The bound is the linger time plus 20 seconds for the pool to come back to its starting size
    // of 2.
    EXPECT_TRUE(varn::test::wait_for([&] { return pool.size() == 2; },
                                     WorkerPool::kSpareWorkerLinger + std::chrono::seconds(20)))
        << "the spare workers ending after lingering idle; workers: " << pool.size();
    // Joining the ended workers on the next job: the pool still runs it.
    std::atomic<bool> ran{false};
    // A job submitted after the pool shrank must still run, on one of the two remaining workers.
    pool.submit([&] { ran = true; });
    EXPECT_TRUE(varn::test::wait_for([&] { return ran.load(); }, std::chrono::seconds(20)))
        << "a job after the pool shrank";
}

TEST(WorkerPool, DestructionRunsEverythingQueuedFirst) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(1);
        std::mutex gate;
        std::unique_lock hold(gate);
        // With one worker, this first job blocks on the gate the test holds, so every later job
        // queues behind it.
        pool.submit([&] {
            std::lock_guard g(gate);
            ++ran;
        });
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
        // A job queued by a job while the pool drains still runs.
        pool.submit([&] {
            pool.submit([&] { ++ran; });
            ++ran;
        });
        // Releasing the gate and then leaving the scope destroys the pool while the queue is still
        // nearly full.
        hold.unlock();
    }
    // The expected count is 1 + 50 + 1 + 1 = 53: the gated job, the fifty, the job that submits,
    // and the job it queued. Every job ran before destruction finished.
    EXPECT_EQ(ran.load(), 53);
    // default_size never goes below kMinWorkers.
    EXPECT_GE(WorkerPool::default_size(), WorkerPool::kMinWorkers);
}

using varn::testing::TempDir;

TEST(HeadlessApp, DataDirWindowsDialogs) {
    TempDir tmp;
    // The data path is two levels below the temp dir, and data_dir must create both.
    HeadlessApp app(tmp.path() / "nested" / "data", 2);
    auto dir = app.data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_TRUE(std::filesystem::is_directory(*dir));

    Windows& w = app.windows();
    EXPECT_FALSE(w.exists("main"));
    EXPECT_EQ(w.show("main").error(), "window `main` does not exist: this run has no windows");
    EXPECT_EQ(w.set_fullscreen("capture", true).error(), "window `capture` does not exist: this run has no windows");
    // A missing window gives an error from is_visible, not a value of false.
    EXPECT_FALSE(w.is_visible("zorlet").has_value());
    EXPECT_EQ(w.emit_all("varn-capture-cancelled", nullptr).error(),
              "no window to send `varn-capture-cancelled` to: this run has no windows");

    int answered = 0;
    app.dialogs().choose_folder("t", "", [&](std::optional<std::string> p) { answered += !p.has_value(); });
    app.dialogs().choose_program("t", [&](std::optional<std::string> p) { answered += !p.has_value(); });
    // The default dialogs cancel at once on this thread; answered reaching 3 proves all three
    // callbacks ran synchronously.
    app.dialogs().ask_yes_no_cancel("t", "m", [&](Dialogs::Choice a) { answered += a == Dialogs::Choice::cancel; });
    EXPECT_EQ(answered, 3);

    EXPECT_FALSE(app.exit_code().has_value());
    // exit records 0, where there was no code before the call.
    app.exit(0);
    EXPECT_EQ(app.exit_code(), 0);
}

TEST(HeadlessApp, DataDirFailureGivesTheOsText) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path());
    std::ofstream(tmp.path() / "file") << "x";
    // The path goes through a plain file, so making the directory fails with the system's error
    // text.
    HeadlessApp app(tmp.path() / "file" / "data", 1);
    auto dir = app.data_dir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_NE(dir.error().find("(os error "), std::string::npos) << dir.error();
}

// A collection of the state, as a feature holds one.
struct StateProbe : util::Guarded<int> {};

TEST(HeadlessApp, BlockingWorkRunsOnThePoolAndFinishesBeforeTheStateGoes) {
    TempDir tmp;
    std::atomic<bool> saw_state{false};
    std::thread::id worker;
    {
        HeadlessApp app(tmp.path(), 2);
        std::mutex m;
        // The job waits on m until the unlock, so it is still running when the handle is
        // destroyed.
        std::unique_lock hold(m);
        app.spawn_blocking([&] {
            std::lock_guard g(m);
            worker = std::this_thread::get_id();
            // A value from lock() shows the state was still alive while the job ran, during the
            // handle's destruction.
            saw_state = app.state().feature<StateProbe>().lock().has_value();
        });
        hold.unlock();
    }
    EXPECT_TRUE(saw_state.load());
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(HeadlessApp, TakesTheCallersWindowsAndDialogsAndCanWorkInline) {
    struct OneWindow final : Windows {
        bool exists(const std::string& l) override { return l == "main"; }
        Done show(const std::string&) override { return kOk; }
        Done hide(const std::string&) override { return kOk; }
        Done set_focus(const std::string&) override { return kOk; }
        Done center(const std::string&) override { return kOk; }
        Done unminimize(const std::string&) override { return kOk; }
        Done set_always_on_top(const std::string&, bool) override { return kOk; }
        Done set_fullscreen(const std::string&, bool) override { return kOk; }
        Result<bool> is_focused(const std::string&) override { return true; }
        Result<bool> is_visible(const std::string&) override { return true; }
        Done emit_to(const std::string&, const std::string&, const json::Value&) override { return kOk; }
        Done emit_all(const std::string&, const json::Value&) override { return kOk; }
    } windows;
    struct PickingDialogs final : Dialogs {
        void choose_folder(const std::string&, const std::string&,
                           std::function<void(std::optional<std::string>)> done) override {
            done("/picked");
        }
        void choose_program(const std::string&, std::function<void(std::optional<std::string>)> done) override {
            done("/bin/true");
        }
        void ask_yes_no_cancel(const std::string&, const std::string&, std::function<void(Choice)> done) override {
            done(Choice::yes);
        }
    } dialogs;
    TempDir tmp;
    // blocking_inline runs jobs on the caller's thread; the supplied windows and dialogs are used
    // in place of the headless ones.
    HeadlessApp app(tmp.path(), {.blocking_inline = true, .windows = &windows, .dialogs = &dialogs});
    EXPECT_TRUE(app.windows().exists("main"));
    EXPECT_TRUE(app.windows().show("main").has_value());
    std::optional<std::string> picked;
    app.dialogs().choose_folder("t", "", [&](std::optional<std::string> p) { picked = std::move(p); });
    EXPECT_EQ(picked, "/picked");

    // Inline: done on this thread before spawn_blocking returns.
    std::thread::id ran_on;
    app.spawn_blocking([&] { ran_on = std::this_thread::get_id(); });
    // The same thread id confirms the job ran inline, before spawn_blocking returned.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace varn
