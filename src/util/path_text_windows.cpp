/*
 * Windows forms of the path crossings: text goes through the UTF-16 helpers, and both metadata
 * checks open the name with attribute rights only and read its information from the handle.
 */
#include "util/path_text.hpp"
#include "util/wide_text.hpp"

#include <windows.h>

namespace varn::util {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return from_wide(path.native()); }

namespace {

// Opened as stat(2) looks: links and junctions followed, a folder too, and
// without any right to the content.
bool file_info(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
    // Backup semantics opens folders too; asking only for attributes and sharing everything lets
    // the open succeed beside other holders.
    const HANDLE h =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return ok != FALSE;
}

}  // namespace

bool has_metadata(const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    // An empty path is refused before CreateFileW is reached.
    return !path.empty() && file_info(path, info);
}

bool is_directory(const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !path.empty() && file_info(path, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace varn::util
