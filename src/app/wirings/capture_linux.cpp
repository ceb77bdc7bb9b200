#include "agent_runtime/tool_table.hpp"
#include "app/wiring.hpp"

#include "desktop/agent_tools.hpp"
#include "desktop/capture_layout.hpp"
#include "desktop/capture_overlay.hpp"
#include "desktop/preview.hpp"

#include <memory>

namespace varn::wirings {

// One overlay for the process (its remembered focus is process-wide), and
// the screen.capture tool over the X server's screen. Preview files of an
// earlier run that ended without its exit steps go at start, this run's at
// exit.
extern const FeatureWiring capture{.order = kAnyOrder, .wire = [](Wiring& w) {
                                       w.capture = std::make_shared<varn::desktop::CaptureOverlay>();
                                       varn::desktop::add_capture_tool(
                                           *w.tools, [] { return varn::desktop::capture_screen_png(); });
                                       auto clear_previews = [](App& app) {
                                           if (auto dir = app.data_dir()) varn::desktop::remove_previews(*dir);
                                       };
                                       w.steps.at_start.push_back(clear_previews);
                                       w.steps.at_exit.push_back(clear_previews);
                                   }};

}  // namespace varn::wirings
