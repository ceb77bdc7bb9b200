#pragma once
// Wires the agent runtime's commands (the task lifecycle, approval, the
// agent and mini-app tool calls, device information) and its start-up ledger
// load. The services are shared: a module may fill its members in after this
// call, before the first command runs.
#include "agent_runtime/services.hpp"
#include "commands/operations.hpp"

#include <memory>

namespace varn::agent_runtime {

void install_agent_runtime(Operations& ops, StartupSteps& steps, std::shared_ptr<ToolServices> services);

}  // namespace varn::agent_runtime
