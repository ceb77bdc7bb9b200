#pragma once
// A fixed set of worker threads for task commands and blocking tool work.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varn {

class WorkerPool {
public:
    // max(kMinWorkers, hardware threads)
    static std::size_t default_size();
    static constexpr std::size_t kMinWorkers = 4;

    explicit WorkerPool(std::size_t threads = default_size());
    // Runs every job already queued (and any job those jobs queue), then
    // joins the workers: a task command accepted before shutdown is still
    // answered.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job; an exception leaving it is written to standard error.
    void submit(std::function<void()> job);
    std::size_t size() const { return workers_.size(); }

private:
    void work();

    // Plain threads and a flag of our own rather than std::jthread, so the
    // fuzz build (libc++ 16, which has no jthread) compiles the dispatcher.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace varn
