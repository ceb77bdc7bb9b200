#pragma once
// The managed application state: one per process, created empty at start-up.
// Each collection sits behind its own lock (see util::Guarded for why a lock
// can report the collection unusable). Each feature's collection is held by
// its own type through feature<T>(), so this layer knows no feature.
#include "util/guarded.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace varn {

namespace net {
class HttpClient;
}

struct AppState {
    // The shared HTTP client for the service links; built once at start-up.
    // It is the floor's (net), not a feature's, so it stays a member.
    std::shared_ptr<net::HttpClient> http_client;

    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // A feature's own state, by its type: made on first use by the feature's
    // code (where the type is complete and default-constructible), one per
    // type for the process, so every reader sees the same one. A feature
    // keeps its state here instead of adding a member to this struct.
    //
    // A type whose state has workers that read other features' state (the
    // shell sessions read the task map and the grants) ends them in
    // `end_before_state()`, which runs for every such type before any state
    // goes; the rest goes in the reverse order of making.
    template <typename T>
    T& feature() {
        std::lock_guard lock(features_lock_);
        const std::type_index type(typeid(T));
        if (auto found = index_.find(type); found != index_.end())
            return *static_cast<T*>(slots_[found->second].value.get());
        Slot slot{std::make_shared<T>(), nullptr};
        if constexpr (requires(T & t) { t.end_before_state(); })
            slot.end_first = [](void* p) { static_cast<T*>(p)->end_before_state(); };
        slots_.push_back(std::move(slot));
        index_.emplace(type, slots_.size() - 1);
        return *static_cast<T*>(slots_.back().value.get());
    }

    ~AppState() {
        // Unlocked while a type ends its workers: they may still read state.
        for (std::size_t i = slot_count(); i-- > 0;) {
            Slot slot = slot_at(i);
            if (slot.end_first) slot.end_first(slot.value.get());
        }
        while (!slots_.empty()) slots_.pop_back();
    }

private:
    struct Slot {
        std::shared_ptr<void> value;
        void (*end_first)(void*);
    };
    std::size_t slot_count() {
        std::lock_guard lock(features_lock_);
        return slots_.size();
    }
    Slot slot_at(std::size_t i) {
        std::lock_guard lock(features_lock_);
        return slots_[i];
    }

    std::mutex features_lock_;
    std::vector<Slot> slots_;
    std::map<std::type_index, std::size_t> index_;
};

}  // namespace varn
