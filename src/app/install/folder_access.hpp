#pragma once
// Wiring of the folder grants and the guarded file access: the start-up load
// of the grants, and the guards and file tools the agent runtime calls.
#include "agent_runtime/services.hpp"
#include "app/wiring.hpp"

namespace varn::folder_access {

// load_granted_folders at start-up.
void install_folder_access(StartupSteps& steps);

// authorize_path, resolve_write_target and the tools fs.list, fs.read,
// fs.write, file.open.
void install_folder_tools(agent_runtime::ToolServices& services);

}  // namespace varn::folder_access
