#include "app/close_requests.hpp"

namespace varn {

bool on_window_close_requested(App& app, const CaptureControls& capture, const std::string& label) {
    if (label == "zorlet") {
        (void)app.windows().put_away("zorlet");
        return true;
    }
    if (label == "main") {
        app.exit(0);
        return true;
    }
    if (label == "capture") {
        // The overlay window lives until exit; closing it means "cancel".
        // If nothing could cancel, at least take the full-screen overlay away.
        if (!capture.cancel || !capture.cancel(app)) (void)app.windows().hide("capture");
        return true;
    }
    return false;
}

}  // namespace varn
