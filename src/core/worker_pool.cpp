#include "core/worker_pool.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace varn {

std::size_t WorkerPool::default_size() {
    return std::max<std::size_t>(kMinWorkers, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t most, std::size_t most_long)
    : standing_(std::max<std::size_t>(1, threads)),
      most_(std::max(standing_, most)),
      most_long_(most_long == 0 ? most_ : std::min(most_long, most_)) {
    std::lock_guard lock(mutex_);
    // Where the system has no room for them all now, the first job that
    // waits starts the next.
    for (std::size_t i = 0; i < standing_; ++i)
        if (start_worker().has_value()) break;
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

std::optional<std::string> WorkerPool::start_worker() {
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    // The new thread takes the lock before it looks at `self`, which this
    // thread holds until the list entry is filled in.
    try {
        *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error& e) {
        // The system has no room for a thread (its task limit, or that of
        // the program's group, reached): the place is free again for when
        // it has.
        workers_.erase(self);
        return util::os_error_text(e.code().value());
    }
    ++starting_;
    return std::nullopt;
}

Done WorkerPool::submit(std::function<void()> job) {
    Workers ended;
    std::optional<std::string> refused;
    {
        std::lock_guard lock(mutex_);
        // A job that a job queues while the pool drains starts no thread:
        // the workers still draining run it (and the end joins them all).
        if (!stopping_) {
            ended.swap(ended_);
            if (queue_.size() + 1 > idle_ + starting_ && workers_.size() < most_) {
                // A worker that cannot start leaves the job to those there
                // are; with none, nothing would ever run it.
                if (auto failed = start_worker(); failed && workers_.empty()) refused = std::move(failed);
            }
        }
        if (!refused) queue_.push_back(std::move(job));
    }
    for (auto& worker : ended) worker.join();
    if (refused) return std::unexpected(util::fill_text(kNoWorkerText, {*refused}));
    ready_.notify_one();
    return {};
}

std::size_t WorkerPool::size() {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

WorkerPool::LongHold::LongHold(LongHold&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}

WorkerPool::LongHold& WorkerPool::LongHold::operator=(LongHold&& other) noexcept {
    if (this != &other) {
        LongHold gone(std::move(*this));
        pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
}

WorkerPool::LongHold::~LongHold() {
    if (!pool_) return;
    std::lock_guard lock(pool_->mutex_);
    --pool_->long_;
}

std::optional<WorkerPool::LongHold> WorkerPool::hold_for_long() {
    std::lock_guard lock(mutex_);
    if (long_ >= most_long_) return std::nullopt;
    ++long_;
    return LongHold(this);
}

void WorkerPool::work(Workers::iterator self) {
    bool starting = true;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            if (std::exchange(starting, false)) --starting_;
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
            // Jobs taken while the system had no room for more workers wait
            // for a busy one; once it has room again, the pool grows for
            // them without waiting for the next submit.
            if (!stopping_ && queue_.size() > idle_ + starting_ && workers_.size() < most_) (void)start_worker();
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
