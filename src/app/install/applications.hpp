#pragma once
// Plugs the application grants and tools into the program.
#include "agent_runtime/services.hpp"
#include "app/wiring.hpp"

namespace varn::applications {

// The start-up step that creates the observation store.
void install_applications(StartupSteps& steps);

// app_tool_policy, validate_app_act and the app.list, app.launch,
// app.inspect and app.act tools.
void install_application_tools(agent_runtime::ToolServices& services);

}  // namespace varn::applications
