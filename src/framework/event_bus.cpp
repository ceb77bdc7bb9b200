/*
 * Keeps, under one mutex, each window label's listeners as id-to-event maps and the set of events
 * that only native code may send. listen wakes waiters on listened_, so wait_listening returns
 * once a matching listen arrives. route reads both tables to pick the labels for one emission.
 */
#include "framework/event_bus.hpp"

namespace varn::framework {

void EventBus::reserve_for_native(std::string event) {
    std::lock_guard lock(mutex_);
    // The shown code never removes a reservation, and reserving the same event twice leaves one
    // entry.
    native_only_.insert(std::move(event));
}

bool EventBus::may_send(const std::string& event, std::string_view sender) const {
    std::lock_guard lock(mutex_);
    // Only the exact sender "native" passes; any other sender, such as "page:main", is checked
    // against the reservations.
    return sender == kNativeSender || !native_only_.contains(event);
}

std::uint64_t EventBus::listen(const std::string& label, const std::string& event) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and keep growing across all labels, and clear does not reset them, so 0 is
    // left free to mean "no listener".
    std::uint64_t id = next_id_++;
    listeners_[label][id] = event;
    // Waiters recheck their condition under the lock, so waking every waiter on any listen is
    // enough.
    listened_.notify_all();
    return id;
}

bool EventBus::unlisten(const std::string& label, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto w = listeners_.find(label);
    // Gives false for an unknown label or id, or for an id that belongs to another label. A label
    // whose last listener is removed keeps an empty map, and route skips it.
    return w != listeners_.end() && w->second.erase(id) > 0;
}

void EventBus::clear(const std::string& label) {
    std::lock_guard lock(mutex_);
    listeners_.erase(label);
}

bool EventBus::listens(const std::string& label, const std::string& event) const {
    std::lock_guard lock(mutex_);
    return listens_locked(label, event);
}

std::uint64_t EventBus::latest_listener(const std::string& label, const std::string& event) const {
    std::lock_guard lock(mutex_);
    auto w = listeners_.find(label);
    if (w == listeners_.end()) return 0;
    // Ids are in ascending order, so walking in reverse finds the newest first: with ids 3 and 7
    // listening to the event, the result is 7.
    for (auto it = w->second.rbegin(); it != w->second.rend(); ++it)
        if (it->second == event) return it->first;
    return 0;
}

bool EventBus::wait_listening(const std::string& label, const std::string& event,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so an existing listener gives true at once;
    // false means the timeout passed first.
    return listened_.wait_for(lock, timeout, [&] { return listens_locked(label, event); });
}

// The caller must already hold mutex_.
bool EventBus::listens_locked(const std::string& label, const std::string& event) const {
    auto w = listeners_.find(label);
    if (w == listeners_.end()) return false;
    for (const auto& [id, e] : w->second)
        if (e == event) return true;
    return false;
}

std::vector<std::string> EventBus::route(const std::string& event, const std::optional<std::string>& target,
                                         const std::string& sender) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // The reservation is checked here directly because calling may_send would lock the
    // non-recursive mutex a second time.
    if (sender != kNativeSender && native_only_.contains(event)) return out;
    for (const auto& [label, ids] : listeners_) {
        // Without a target every label is considered; a target that does not listen leaves the
        // result empty.
        if (target && label != *target) continue;
        for (const auto& [id, e] : ids) {
            if (e == event) {
                out.push_back(label);
                // One matching listener is enough, so a window with several listeners of the event
                // is named once. Labels come out in the map's sorted order.
                break;
            }
        }
    }
    return out;
}

}  // namespace varn::framework
