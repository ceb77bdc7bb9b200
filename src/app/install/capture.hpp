#pragma once
#include "agent_runtime/services.hpp"

namespace varn::desktop {

// The screen.capture tool.
void install_capture_tools(agent_runtime::ToolServices& services);

}  // namespace varn::desktop
