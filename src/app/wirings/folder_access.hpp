#pragma once
// Wiring of the folder grants and the guarded file access: the start-up load
// of the grants, and the file tools' rows.
#include "app/wiring.hpp"

namespace varn::folder_access {

// load_granted_folders at start-up.
void wire_folder_access(StartupSteps& steps);

}  // namespace varn::folder_access
