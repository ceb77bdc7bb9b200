#pragma once
// The one way a unit test waits for a condition: looked at every 10 ms until
// it holds or its deadline passes.
#include <chrono>
#include <functional>
#include <thread>

namespace varn::test {

// Whether `done` holds by `end` (or within `bound`).
inline bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point end) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
inline bool wait_for(const std::function<bool()>& done, std::chrono::steady_clock::duration bound) {
    return wait_until(done, std::chrono::steady_clock::now() + bound);
}

// Whether `happened` stays false for the whole of `span`: the way a test
// shows that something does not happen.
inline bool never_within(const std::function<bool()>& happened, std::chrono::steady_clock::duration span) {
    return !wait_for(happened, span);
}

}  // namespace varn::test
