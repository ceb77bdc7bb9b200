#include "core/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace varn {

std::size_t WorkerPool::default_size() {
    return std::max<std::size_t>(kMinWorkers, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::size_t threads) {
    threads = std::max<std::size_t>(1, threads);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // Wakes on a job or on the stop request; a stopping worker still
            // drains the queue before it leaves.
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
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
