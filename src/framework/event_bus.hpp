#pragma once
// Page events: which window listens to what, and where an emission goes.
//
// Listeners are kept per window label (each of our windows holds one web
// view); a new document in a window starts with none. Emitting only decides
// where an event goes; the web view layer delivers it. Pages may emit the
// same event names as the native side, so every emission names its sender
// ("native" or "page:<label>").
//
// Some events are taken by their receivers as the program's own word (the
// overlay shows a screenshot event as the screen, a finished capture becomes
// a chat attachment); those are reserved for native senders, and a page's
// emission of one reaches nobody.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varn::framework {

inline constexpr std::string_view kNativeSender = "native";

class EventBus {
public:
    // From now on only native code may send `event`.
    void reserve_for_native(std::string event);
    // Whether `sender` may send `event`.
    bool may_send(const std::string& event, std::string_view sender) const;

    std::uint64_t listen(const std::string& label, const std::string& event);
    bool unlisten(const std::string& label, std::uint64_t id);
    // The window's document was replaced.
    void clear(const std::string& label);

    // The windows that should get the event: the target only (if it
    // listens), or every listening window; none for a sender that may not
    // send it.
    std::vector<std::string> route(const std::string& event, const std::optional<std::string>& target,
                                   const std::string& sender);

    bool listens(const std::string& label, const std::string& event) const;
    // The id of the window's latest listener of `event` (ids only grow), or
    // 0 when it does not listen: a listener that came since is told anew.
    std::uint64_t latest_listener(const std::string& label, const std::string& event) const;
    // Waits at most `timeout` until the window listens to `event`; whether it
    // does. Listens arrive on the thread that delivers page messages, so that
    // thread must not wait here.
    bool wait_listening(const std::string& label, const std::string& event, std::chrono::milliseconds timeout) const;

private:
    bool listens_locked(const std::string& label, const std::string& event) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable listened_;
    std::uint64_t next_id_ = 1;
    // label -> id -> event
    std::map<std::string, std::map<std::uint64_t, std::string>> listeners_;
    std::set<std::string, std::less<>> native_only_;
};

}  // namespace varn::framework
