#include "agent_runtime/tool_table.hpp"
#include "app/wiring.hpp"

#include "desktop/agent_tools.hpp"
#include "desktop/capture_layout.hpp"
#include "desktop/capture_overlay.hpp"

#include <memory>

namespace varn::wirings {

// One overlay for the process (its remembered focus is process-wide), and
// the screen.capture tool over the X server's screen.
extern const FeatureWiring capture{.order = kAnyOrder, .wire = [](Wiring& w) {
                                       w.capture = std::make_shared<varn::desktop::CaptureOverlay>();
                                       varn::desktop::add_capture_tool(
                                           *w.tools, [] { return varn::desktop::capture_screen_png(); });
                                   }};

}  // namespace varn::wirings
