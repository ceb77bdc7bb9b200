#pragma once
// Opening outside addresses and previewing screenshots with the desktop's
// handlers.
#include "commands/operations.hpp"

namespace varn::desktop {

void install_open_external(Operations& ops);
void install_preview(Operations& ops);

}  // namespace varn::desktop
