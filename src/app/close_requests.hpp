#pragma once
// What closing each of the program's windows means.
#include "app/capture_controls.hpp"
#include "core/app.hpp"

#include <string>

namespace varn {

// A close request of the window `label`: true when the close is stopped.
// "zorlet" hides, "main" ends the process with code 0, "capture" never
// closes (its close request cancels a running capture instead).
bool on_window_close_requested(App& app, const CaptureControls& capture, const std::string& label);

}  // namespace varn
