#pragma once
// The capture overlay as the Alt+Q shortcut and a close request of the
// "capture" window reach it: the same operations as the page commands
// start_capture_overlay and cancel_capture.
#include "core/app.hpp"

#include <functional>

namespace varn {

struct CaptureControls {
    // Missing: the shortcut reports kNotAvailable.
    std::function<Done(App&)> start;
    // The start in two halves: the capture taken at once, on the thread of
    // the shortcut (or refused), then what opens it, for a worker. Used
    // instead of `start` when set.
    std::function<Result<std::function<Done(App&)>>(App&)> begin;
    // The user's Alt+Q goes to Zorlet's page, which starts the capture: that
    // start is the user's. May be missing.
    std::function<void(App&)> relayed;
    // Missing: a close request only hides the window.
    std::function<Done(App&)> cancel;
};

}  // namespace varn
