#pragma once
// Windows: the final path of a file or folder, as the system's final path
// query gives it for an open handle: every link and junction resolved, in
// the extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\...").
#include <expected>
#include <string>

namespace varn::util {

// For an open handle (a HANDLE); nothing when the query fails.
std::expected<std::string, unsigned long> final_path_of_handle(void* handle);
// Opens the path (a folder too) only to ask; the error text on failure.
std::expected<std::string, std::string> final_path_of(const std::string& path);

}  // namespace varn::util
