#include "util/path_text.hpp"

#ifdef _WIN32
#include "util/wide_text.hpp"

#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace varn::util {

#ifdef _WIN32

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return from_wide(path.native()); }

namespace {

// Opened as stat(2) looks: links and junctions followed, a folder too, and
// without any right to the content.
bool file_info(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return ok != FALSE;
}

}  // namespace

bool has_metadata(const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !path.empty() && file_info(path, info);
}

bool is_directory(const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !path.empty() && file_info(path, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

#else

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

#endif

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += path_from_utf8(suffix).native();
    return out;
}

}  // namespace varn::util
