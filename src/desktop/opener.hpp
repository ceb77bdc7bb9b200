#pragma once
// Opening local files and folders and outside web addresses with the handlers
// the user's desktop has chosen.
//
// Callers decide WHAT may be opened (the folder-grant guards, the agent
// policy); this module only opens exactly the path or address it is given.
#include "core/app.hpp"
#include "desktop/texts.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace varn::desktop {

// A page may turn every window.open into an outside address with no user
// action at all; past this many browser starts within one span the rest are
// refused, so a burst cannot flood the desktop with browser windows.
inline constexpr std::size_t kOutsideOpenLimit = 3;
inline constexpr std::chrono::milliseconds kOutsideOpenSpan{1000};

// Admits at most kOutsideOpenLimit starts in any kOutsideOpenSpan; any thread.
class OpenLimiter {
public:
    using Clock = std::chrono::steady_clock;
    bool admit(Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    std::deque<Clock::time_point> recent_;
};

// The system's half: starts the default browser for an address already
// normalised and checked.
Done launch_browser(const std::string& normalised);

// A folder opens in the file manager and a file with its default program.
// The path is used as given: callers hand in the canonical path they
// authorized, so a link named like a document but leading to a program is
// opened (and was judged) as the program it is. (Linux only: the windowless
// Windows build opens web addresses alone.)
Done open_path_with_shell(const std::string& path);

// An http or https address, in its normalised form, in the default browser.
Done open_external(const std::string& url);
// The same, once `limiter` admits it; a refused start answers kTooManyOpens.
// Addresses that are not valid are refused as such and do not count.
Done open_external(const std::string& url, OpenLimiter& limiter);

}  // namespace varn::desktop
