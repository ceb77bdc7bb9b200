#pragma once
// The screen.capture tool of the agent runtime, over the screenshot it takes
// (the X server's in the program; tests bring others).
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"

#include <functional>
#include <string>

namespace varn::desktop {

// The screen as a PNG data URL, or the failure's text.
using ScreenShot = std::function<Result<std::string>()>;

void add_capture_tool(agent_runtime::ToolTable& tools, ScreenShot capture);

}  // namespace varn::desktop
