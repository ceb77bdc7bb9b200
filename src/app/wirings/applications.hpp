#pragma once
// Plugs the application grants and tools into the program.
#include "app/wiring.hpp"
#include "applications/agent_tools.hpp"

namespace varn::applications {

// The start-up step that creates the observation store.
void wire_applications(StartupSteps& steps);

// The module's own: app_tool_policy and run_app_tool, each call's task
// watched in the task map.
AppToolOps application_ops();

}  // namespace varn::applications
