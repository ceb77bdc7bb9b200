#pragma once
// Worker threads for task commands and blocking tool work.
#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace varn {

// The answer to a job that the pool refused, filled with the system's text:
// it has no worker and the system lets it start none.
inline constexpr std::string_view kNoWorkerText = "no worker thread could be started, so the call was not run: {}";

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
    // Of those, how many jobs that hold their worker for long (hold_for_long)
    // may hold at once: the rest stay for every other call, which would
    // otherwise wait for a command to end once commands held them all.
    static constexpr std::size_t kMostLongJobs = 448;
    // How long a worker above the pool's standing size waits for a job
    // before it ends.
    static constexpr std::chrono::seconds kSpareWorkerLinger{10};

    // `threads` workers stand from the start (those the system lets start;
    // the others come with the jobs); while more jobs wait than workers are
    // free, the pool starts more, up to `most` (at least `threads`: by
    // default a fixed set, as a lane that runs one job at a time needs). Of
    // those, at most `most_long` (by default all) hold their worker for long.
    explicit WorkerPool(std::size_t threads = default_size(), std::size_t most = 0, std::size_t most_long = 0);
    // Runs every job already queued (and any job those jobs queue), then
    // joins the workers: a task command accepted before shutdown is still
    // answered.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Takes the job, or refuses it (kNoWorkerText) when the pool has no
    // worker and the system lets it start none: a refused job is dropped
    // and never runs. A job taken while the pool cannot grow waits for a
    // worker that is busy. An exception leaving the job is written to
    // standard error.
    [[nodiscard]] Done submit(std::function<void()> job);
    // The workers alive now.
    std::size_t size();

    // A place among the workers for a job that is about to hold its worker
    // for long (a command process until its time-out), held until it is
    // destroyed. One on no pool (work that runs inline) holds nothing.
    class LongHold {
    public:
        LongHold() = default;
        LongHold(LongHold&& other) noexcept;
        LongHold& operator=(LongHold&& other) noexcept;
        ~LongHold();

    private:
        friend class WorkerPool;
        explicit LongHold(WorkerPool* pool) : pool_(pool) {}
        WorkerPool* pool_ = nullptr;
    };
    // Nothing while `most_long` jobs hold their worker so. Held only by a
    // job of this pool, which lets it go before it ends.
    std::optional<LongHold> hold_for_long();

private:
    using Workers = std::list<std::thread>;
    // With mutex_ held; the system's error text when no thread could start.
    std::optional<std::string> start_worker();
    void work(Workers::iterator self);

    // Plain threads and a flag of our own rather than std::jthread, so the
    // fuzz build (libc++ 16, which has no jthread) compiles the dispatcher.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t standing_;
    std::size_t most_;
    std::size_t most_long_;
    std::size_t long_ = 0;
    std::size_t idle_ = 0;
    // Started and not yet waiting for a job: they take the jobs queued
    // meanwhile, so those start no more workers.
    std::size_t starting_ = 0;
    // Only threads that started: one that the system refused leaves no entry.
    Workers workers_;
    // Spare workers that left after lingering, joined at the next submit or
    // at the end: a thread is always joined, never detached, so no worker
    // runs past the pool.
    Workers ended_;
};

}  // namespace varn
