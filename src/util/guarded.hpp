#pragma once
// A value behind its own mutex that remembers a failure inside a locked scope.
//
// The operations answer "…不可用" when a collection is unusable: that happens
// when an earlier holder left the lock by an exception, possibly halfway
// through a change. Guarded<T> marks itself poisoned in that case; every
// later lock() reports it, so the half-changed value is never used again.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace varn::util {

template <typename T>
class Guarded {
public:
    class Lock {
    public:
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              guard_(std::move(other.guard_)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && guard_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner) : owner_(owner), guard_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> guard_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Nothing when the value was poisoned.
    std::optional<Lock> lock() {
        Lock l(this);
        if (poisoned_) return std::nullopt;
        return std::optional<Lock>(std::move(l));
    }

    bool poisoned() {
        std::lock_guard g(mutex_);
        return poisoned_;
    }
    // For tests of the "unavailable" answers.
    void poison_for_test() {
        std::lock_guard g(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace varn::util
