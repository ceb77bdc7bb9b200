#pragma once
// Worker threads for task commands and blocking tool work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace varn {

class WorkerPool {
public:
    // max(kMinWorkers, hardware threads)
    static std::size_t default_size();
    static constexpr std::size_t kMinWorkers = 4;
    // A pool that blocking tool work runs on may grow to this many threads:
    // a command process holds its worker until its time-out, so a fixed set
    // would leave every other call (an approval, a file list) queued behind
    // a few long commands.
    static constexpr std::size_t kMostBlockingWorkers = 512;
    // How long a worker above the pool's standing size waits for a job
    // before it ends.
    static constexpr std::chrono::seconds kSpareWorkerLinger{10};

    // `threads` workers stand from the start; while more jobs wait than
    // workers are free, the pool starts more, up to `most` (at least
    // `threads`: by default a fixed set, as a lane that runs one job at a
    // time needs).
    explicit WorkerPool(std::size_t threads = default_size(), std::size_t most = 0);
    // Runs every job already queued (and any job those jobs queue), then
    // joins the workers: a task command accepted before shutdown is still
    // answered.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job; an exception leaving it is written to standard error.
    void submit(std::function<void()> job);
    // The workers alive now.
    std::size_t size();

private:
    using Workers = std::list<std::thread>;
    void start_worker();  // with mutex_ held
    void work(Workers::iterator self);

    // Plain threads and a flag of our own rather than std::jthread, so the
    // fuzz build (libc++ 16, which has no jthread) compiles the dispatcher.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t standing_;
    std::size_t most_;
    std::size_t idle_ = 0;
    Workers workers_;
    // Spare workers that left after lingering, joined at the next submit or
    // at the end: a thread is always joined, never detached, so no worker
    // runs past the pool.
    Workers ended_;
};

}  // namespace varn
