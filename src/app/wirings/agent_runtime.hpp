#pragma once
// Wires the agent runtime's start-up ledger load. Its commands (the task
// lifecycle, approval, the agent and mini-app tool calls, device
// information) are rows of the page commands over the agent tools' table.
#include "app/wiring.hpp"

namespace varn::agent_runtime {

void wire_agent_runtime(StartupSteps& steps);

}  // namespace varn::agent_runtime
