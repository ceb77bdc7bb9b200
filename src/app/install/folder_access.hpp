#pragma once
// Wiring of the folder grants and the guarded file access: the page
// commands, the start-up load of the grants, and the guards and file tools
// the agent runtime calls.
#include "agent_runtime/services.hpp"
#include "commands/operations.hpp"

namespace varn::folder_access {

// list_grants, choose_folder, revoke_folder, list_directory, read_text_file,
// write_text_file, open_local_file; and load_granted_folders at start-up.
void install_folder_access(Operations& ops, StartupSteps& steps);

// authorize_path, resolve_write_target and the tools fs.list, fs.read,
// fs.write, file.open.
void install_folder_tools(agent_runtime::ToolServices& services);

}  // namespace varn::folder_access
