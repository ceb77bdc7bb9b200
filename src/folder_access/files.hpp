#pragma once
// The file operations of pages and agent tools inside the granted folders:
// list a folder, read a text file, write a text file, open a file or folder.
// Each repeats the guard itself, whatever the caller tested before, and then
// opens what the guard approved relative to the granted folder (beneath.hpp),
// so nothing swapped in after the guard can lead it outside.
#include "core/app.hpp"
#include "folder_access/grants.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn::folder_access {

struct DirectoryEntry {
    // As listed. Linux leaves out a name that is not UTF-8 (no text a page
    // sends could name it); Windows names are UTF-16, and an unpaired
    // surrogate in one becomes U+FFFD.
    std::string name;
    std::string path;        // the canonical folder joined with the name, as text
    bool is_dir = false;     // a link is never a folder, wherever it leads
    std::uint64_t size = 0;  // 0 for folders and links
};

// Listing order: folders first, then by the Unicode lower-case form of the
// name (full case mapping, final sigma) compared byte by byte, a prefix
// before the longer name. Equal entries keep their listing order (the sort
// is stable), so this only says "a before b".
bool compare_fs_entries(const DirectoryEntry& a, const DirectoryEntry& b);
std::string unicode_lower(std::string_view text);
// Sorts with compare_fs_entries, computing each lower-case form once.
void sort_entries(std::vector<DirectoryEntry>& entries);

Result<std::vector<DirectoryEntry>> list_directory(const std::string& path, AppState& state);
Result<std::string> read_text_file(const std::string& path, AppState& state);
// Creates or replaces the file.
Done write_text_file(const std::string& path, const std::string& content, AppState& state);
// Without `overwrite` only a new file is created.
Done write_file_guarded(const std::string& path, const std::string& content, bool overwrite, AppState& state);
Done open_local_file(const std::string& path, AppState& state);

// The system's half of the writes: `content` into the guard's answer,
// opened below its granted folder so that a link swapped in after the check
// cannot lead out. `create_new`: only a file that does not exist yet.
Done write_into(const Placed& placed, const std::string& content, bool create_new);

bool is_ascii(std::string_view text);

// Command reply: objects with the keys in the order name, path, is_dir, size.
JsonText entries_reply(const std::vector<DirectoryEntry>& entries);
// Tool output: the same objects as native JSON (keys sorted).
json::Value entries_to_json(const std::vector<DirectoryEntry>& entries);

}  // namespace varn::folder_access
