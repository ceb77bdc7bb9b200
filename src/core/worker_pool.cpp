#include "core/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace varn {

std::size_t WorkerPool::default_size() {
    return std::max<std::size_t>(kMinWorkers, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t most)
    : standing_(std::max<std::size_t>(1, threads)), most_(std::max(standing_, most)) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < standing_; ++i) start_worker();
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    // Once stopping, no worker moves between the lists and none is started,
    // so both can be walked without the lock.
    for (auto& worker : workers_) worker.join();
    for (auto& worker : ended_) worker.join();
}

void WorkerPool::start_worker() {
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    // The new thread takes the lock before it looks at `self`, which this
    // thread holds until the list entry is filled in.
    *self = std::thread([this, self] { work(self); });
}

void WorkerPool::submit(std::function<void()> job) {
    Workers ended;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        // A job that a job queues while the pool drains starts no thread:
        // the workers still draining run it (and the end joins them all).
        if (!stopping_) {
            if (queue_.size() > idle_ && workers_.size() < most_) start_worker();
            ended.swap(ended_);
        }
    }
    ready_.notify_one();
    for (auto& worker : ended) worker.join();
}

std::size_t WorkerPool::size() {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void WorkerPool::work(Workers::iterator self) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // Wakes on a job or on the stop request; a stopping worker still
            // drains the queue before it leaves.
            ++idle_;
            bool woke = ready_.wait_for(lock, kSpareWorkerLinger, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woke) {
                if (workers_.size() > standing_) {
                    ended_.splice(ended_.end(), workers_, self);
                    return;
                }
                continue;
            }
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "VARN worker job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "VARN worker job failed\n");
        }
    }
}

}  // namespace varn
