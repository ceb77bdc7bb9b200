#pragma once
// Paths and the UTF-8 text the program keeps everywhere else. On Windows a
// path is UTF-16: text that passes through the narrow forms (a std::string
// handed to std::filesystem::path, path::string(), the C library's narrow
// calls) is read back in the ANSI code page, so any name outside it (a user
// folder "C:\Users\张三") is lost. These helpers are the only crossings.
#include <filesystem>
#include <string>
#include <string_view>

namespace varn::util {

// The path named by UTF-8 text. On Windows invalid UTF-8 becomes U+FFFD; on
// Linux the bytes are the name as they are.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. On Windows an unpaired surrogate becomes U+FFFD
// (path::string() would throw instead); on Linux the bytes as they are.
std::string path_to_utf8(const std::filesystem::path& path);

// `path` with `suffix` (UTF-8) appended to its last component, as the
// companions of a file are named: "d/ledger.json" + ".tmp" is
// "d/ledger.json.tmp".
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Whether the metadata of `path` can be read, links followed (stat(2)).
bool has_metadata(const std::filesystem::path& path);
// Whether `path` is a folder, links followed; false on any error.
bool is_directory(const std::filesystem::path& path);

}  // namespace varn::util
