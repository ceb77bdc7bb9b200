#include "app/install/capture.hpp"
#include "app/wiring.hpp"

#include "desktop/capture_layout.hpp"
#include "desktop/capture_overlay.hpp"
#include "desktop/preview.hpp"

#include <memory>

namespace varn::desktop {

void install_capture_tools(agent_runtime::ToolServices& services) {
    services.tools["screen.capture"].run = [](App&, const std::string&,
                                              const agent_runtime::ToolCall&) -> Result<json::Value> {
        auto image = capture_screen_png();
        if (!image) return std::unexpected(image.error());
        return json::Value{{"image", std::move(*image)}};
    };
}

}  // namespace varn::desktop

namespace varn::wirings {

// One overlay for the process (its remembered focus is process-wide), and
// the screen.capture tool. Preview files of an earlier run that ended
// without its exit steps go at start, this run's at exit.
extern const FeatureWiring capture{.order = kAnyOrder, .install = [](Wiring& w) {
                                       w.capture = std::make_shared<varn::desktop::CaptureOverlay>();
                                       varn::desktop::install_capture_tools(*w.services);
                                       auto clear_previews = [](App& app) {
                                           if (auto dir = app.data_dir()) varn::desktop::remove_previews(*dir);
                                       };
                                       w.steps.at_start.push_back(clear_previews);
                                       w.steps.at_exit.push_back(clear_previews);
                                   }};

}  // namespace varn::wirings
