#pragma once
// Screenshots to the clipboard.
#include "commands/operations.hpp"

namespace varn::clipboard {

void install_clipboard(Operations& ops);

}  // namespace varn::clipboard
