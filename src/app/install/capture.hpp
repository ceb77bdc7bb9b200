#pragma once
#include "agent_runtime/services.hpp"
#include "commands/operations.hpp"

namespace varn::desktop {

// The capture overlay, the layout command, screenshots and the screen.capture tool.
void install_capture(Operations& ops);
void install_capture_tools(agent_runtime::ToolServices& services);

}  // namespace varn::desktop
