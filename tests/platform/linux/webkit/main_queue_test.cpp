// Work handed to the main loop's thread from workers: it runs there and only
// there, in the order posted, whether the worker posts before the loop runs,
// while it runs or after it has ended (then it never runs). Each case runs
// its own context's loop on the test's thread, which plays the main thread.
#include "platform/linux/webkit/main_queue.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varn::platform {
namespace {

using namespace std::chrono_literals;

// Where and in which order jobs ran.
struct Ran {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> jobs;
    void add(int n) {
        std::lock_guard lock(mutex);
        jobs.emplace_back(n, std::this_thread::get_id());
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
};

// A context of the case's own, and a loop on it that the test's thread runs
// until `done` holds or the deadline passes (then `timed_out`).
class Loop {
public:
    Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
    ~Loop() {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    GMainContext* context() const { return context_; }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
        struct Watch {
            Loop* self;
            const std::function<bool()>* done;
            std::chrono::steady_clock::time_point end;
            bool timed_out = false;
        } watch{this, &done, std::chrono::steady_clock::now() + deadline};
        GSource* tick = g_timeout_source_new(5);
        g_source_set_callback(
            tick,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                if ((*w->done)()) {
                    g_main_loop_quit(w->self->loop_);
                    return G_SOURCE_REMOVE;
                }
                if (std::chrono::steady_clock::now() >= w->end) {
                    w->timed_out = true;
                    g_main_loop_quit(w->self->loop_);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &watch, nullptr);
        g_source_attach(tick, context_);
        g_main_loop_run(loop_);
        g_source_destroy(tick);
        g_source_unref(tick);
        return !watch.timed_out;
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
};

// The fault this queue mends: a worker that posts while nobody runs the loop
// (windows still being made, or the loop already returned) could take the
// context and run the job itself.
TEST(MainQueue, JobsPostedBeforeTheLoopRunsWaitAndRunOnTheLoopsThreadInOrder) {
    Loop loop;
    MainQueue queue(loop.context());
    Ran ran;
    const auto main_thread = std::this_thread::get_id();

    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.post([&ran, i] { ran.add(i); }));
    });
    worker.join();
    EXPECT_EQ(ran.size(), 0u) << "a job ran on the worker that posted it";

    // A job posted by a job runs after the ones already waiting.
    ASSERT_TRUE(queue.post([&] {
        ran.add(5);
        queue.post([&ran] { ran.add(7); });
    }));
    ASSERT_TRUE(queue.post([&ran] { ran.add(6); }));
    ASSERT_TRUE(loop.run_until([&] { return ran.size() == 8; }, 5s)) << "waited for 8 jobs, " << ran.size() << " ran";
    for (std::size_t i = 0; i < ran.jobs.size(); ++i) {
        EXPECT_EQ(ran.jobs[i].first, static_cast<int>(i));
        EXPECT_EQ(ran.jobs[i].second, main_thread) << "job " << i;
    }
}

// While the loop runs, a worker's call waits for the loop's thread and gets
// its answer from there.
TEST(MainQueue, ACallFromAWorkerIsAnsweredOnTheLoopsThread) {
    Loop loop;
    MainQueue queue(loop.context());
    const auto main_thread = std::this_thread::get_id();
    std::atomic<bool> answered{false};
    std::thread::id ran_on;
    std::string answer;
    std::thread worker([&] {
        answer = queue.call(
            [&] {
                ran_on = std::this_thread::get_id();
                return std::string("from the loop");
            },
            std::string("dropped"));
        answered = true;
    });
    const bool in_time = loop.run_until([&] { return answered.load(); }, 5s);
    queue.close();  // releases the worker should its call not have been answered
    worker.join();
    ASSERT_TRUE(in_time) << "waited for the worker's call to be answered";
    EXPECT_EQ(answer, "from the loop");
    EXPECT_EQ(ran_on, main_thread);
}

// Work for the loop may be done at once only by the loop's own thread while
// it runs the loop: never before, by a worker, or once the queue is closed,
// even should that thread hold the context again.
TEST(MainQueue, OnlyTheLoopsThreadInsideTheRunningLoopIsInTheLoop) {
    Loop loop;
    MainQueue queue(loop.context());
    EXPECT_FALSE(queue.in_loop()) << "before the loop runs";
    std::atomic<int> in_job{-1};
    int on_worker = -1;
    ASSERT_TRUE(queue.post([&] {
        std::thread([&] { on_worker = queue.in_loop() ? 1 : 0; }).join();
        in_job = queue.in_loop() ? 1 : 0;
    }));
    ASSERT_TRUE(loop.run_until([&] { return in_job.load() != -1; }, 5s)) << "waited for the job to run";
    EXPECT_EQ(in_job.load(), 1) << "a job run by the loop";
    EXPECT_EQ(on_worker, 0) << "a worker while the loop runs";
    EXPECT_FALSE(queue.in_loop()) << "after the loop returned";

    queue.close();
    ASSERT_TRUE(g_main_context_acquire(loop.context()));
    EXPECT_FALSE(queue.in_loop()) << "holding the context once the queue is closed";
    g_main_context_release(loop.context());
}

// Once the loop has ended for good: jobs still waiting and later posts never
// run, on any thread, even when the context is iterated again; a worker
// waiting on a call, or calling later, is answered at once with the dropped
// value instead of waiting for ever.
TEST(MainQueue, AfterTheLoopHasEndedNothingRunsAndNoCallerWaits) {
    Loop loop;
    MainQueue queue(loop.context());
    Ran ran;
    ASSERT_TRUE(queue.post([&ran] { ran.add(0); }));
    ASSERT_TRUE(loop.run_until([&] { return ran.size() == 1; }, 5s)) << "waited for the first job";

    // Posted while the loop no longer runs, before it is declared over: the
    // call's job is waiting once the context has something to dispatch.
    auto waiting = std::async(std::launch::async, [&] {
        return queue.call(
            [&ran] {
                ran.add(1);
                return 1;
            },
            -1);
    });
    // Should an assertion end the case early, the closed queue still
    // releases the waiting call (before the future's end waits for it).
    struct CloseAtEnd {
        MainQueue& queue;
        ~CloseAtEnd() { queue.close(); }
    } close_at_end{queue};
    ASSERT_TRUE(varn::test::wait_for([&] { return g_main_context_pending(loop.context()) != FALSE; }, 5s))
        << "waited for the worker's call to be queued";
    ASSERT_TRUE(queue.post([&ran] { ran.add(2); }));

    queue.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "a call waits for a loop that has ended";
    EXPECT_EQ(waiting.get(), -1);

    std::thread late([&] {
        EXPECT_FALSE(queue.post([&ran] { ran.add(3); }));
        EXPECT_EQ(queue.call(
                      [&ran] {
                          ran.add(4);
                          return 4;
                      },
                      -1),
                  -1);
    });
    late.join();
    while (g_main_context_iteration(loop.context(), FALSE)) {}
    EXPECT_EQ(ran.size(), 1u) << "a job ran after the loop had ended";
    EXPECT_TRUE(queue.closed());
}

}  // namespace
}  // namespace varn::platform
