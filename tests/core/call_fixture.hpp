#pragma once
// Builds command calls and collects their answers, from any thread.
#include "core/command_args.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varn::testing {

struct Delivered {
    Answer answer;
    std::thread::id thread;
};

class AnswerLog {
public:
    Responder responder() {
        return Responder([this](Answer a) {
            std::lock_guard lock(mutex_);
            delivered_.push_back({std::move(a), std::this_thread::get_id()});
            changed_.notify_all();
        });
    }

    // Waits (generously) until at least n answers arrived; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return delivered_.size() >= n; });
    }

    std::vector<Delivered> all() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return delivered_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
};

inline CommandCall make_call(std::string name, Payload payload, App* app, Responder responder,
                             std::string window = "main", std::string context = "local") {
    CommandCall call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    call.window = std::move(window);
    call.context = std::move(context);
    call.app = app;
    call.responder = std::move(responder);
    return call;
}

// The failure answer for a message: its JSON string text.
inline std::string failure_json(const std::string& message) { return json::dump(json::Value(message)); }

}  // namespace varn::testing
