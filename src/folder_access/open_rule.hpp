#pragma once
// file.open's rule: folders and ordinary documents open without asking;
// anything else (a program, a script, a name with no extension) asks.
#include <string>
#include <string_view>

namespace varn::folder_access {

// True unless the path's last name ends in the extension of an ordinary
// document.
bool needs_open_confirmation(std::string_view path);
// False for an existing folder (links followed), else needs_open_confirmation.
bool open_target_needs_confirmation(const std::string& path);

}  // namespace varn::folder_access
