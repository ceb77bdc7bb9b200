#pragma once
// Work for the thread that runs the GTK main loop, from any thread.
//
// GTK and WebKit belong to the main thread. A posted job always waits in the
// queue until that thread runs it from its main loop, whichever thread posts
// it. (g_main_context_invoke is no substitute: it runs the job at once on the
// calling thread whenever that thread can acquire the context, which a
// worker can whenever the loop is not running: while the windows are still
// being made, and after the loop has returned.) Once the loop has ended for
// good the queue closes: jobs still waiting and every later post are dropped
// without running, so nothing touches GTK or WebKit after the loop.
#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace varn::platform {

class MainQueue {
public:
    // The queue of the loop that runs `context` (nullptr: the default one).
    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Queues f for the loop's thread; any thread. False once closed: f is
    // then dropped without running.
    bool post(std::function<void()> f);

    // Runs f on the loop's thread and waits for its result; any thread but
    // the loop's own. Answers `dropped` when f is dropped without running
    // (the loop has ended, or ends before it comes to f).
    template <typename F, typename R = std::invoke_result_t<F&>>
    R call(F f, R dropped) {
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        // Only the job holds the promise: dropped unrun, it breaks it.
        post([promise = std::move(promise), f = std::move(f)]() mutable {
            try {
                promise->set_value(f());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        try {
            return result.get();
        } catch (const std::future_error& e) {
            if (e.code() != std::future_errc::broken_promise) throw;
            return dropped;
        }
    }

    // On the loop's thread, once its loop has returned for good.
    void close();
    bool closed() const;

    // True on the loop's thread while it runs the loop (it holds the
    // context) and the queue is open: what would be posted may then be done
    // at once, without waiting for another turn of the loop. False on every
    // other thread, before the loop runs and once it has ended.
    bool in_loop() const;

private:
    static gboolean dispatch(gpointer self);
    void run_waiting();

    GMainContext* context_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    GSource* source_ = nullptr;  // attached while jobs wait for the loop
    bool closed_ = false;
};

// The program's queue: the default main context, which the GTK main loop runs.
MainQueue& main_queue();

// Runs f on the main thread later; any thread. Dropped once the main loop
// has ended.
void post_to_main(std::function<void()> f);

}  // namespace varn::platform
