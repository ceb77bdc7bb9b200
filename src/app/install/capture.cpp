/*
 * Sets the capture service to a primary-screen PNG capture; the app handle is unused.
 */
#include "app/install/capture.hpp"

#include "desktop/capture_layout.hpp"

namespace varn::desktop {

void install_capture_tools(agent_runtime::ToolServices& services) {
    services.capture_primary_screen = [](App&) { return capture_screen_png(); };
}

}  // namespace varn::desktop
