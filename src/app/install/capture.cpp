#include "app/install/capture.hpp"

#include "desktop/capture_overlay.hpp"

#include <memory>

namespace varn::desktop {

void install_capture(Operations& ops) {
    // One overlay for the process: its remembered focus is process-wide.
    auto overlay = std::make_shared<CaptureOverlay>();
    ops.start_capture_overlay = [overlay](App& app) { return overlay->start(app); };
    ops.complete_capture = [overlay](App& app, std::string data_url) { return overlay->complete(app, data_url); };
    ops.cancel_capture = [overlay](App& app) { return overlay->cancel(app); };
    ops.get_capture_layout = [overlay](App&) -> Result<JsonText> {
        auto text = overlay->layout();
        if (!text) return std::unexpected(text.error());
        return JsonText{std::move(*text)};
    };
    ops.capture_primary_screen = [](App&) { return capture_screen_png(); };
}

void install_capture_tools(agent_runtime::ToolServices& services) {
    services.capture_primary_screen = [](App&) { return capture_screen_png(); };
}

}  // namespace varn::desktop
