/*
 * On Linux a path's native form is bytes, so the UTF-8 crossings copy them unchanged and both
 * metadata checks are plain stat calls, which follow links.
 */
#include "util/path_text.hpp"

#include <sys/stat.h>

namespace varn::util {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::filesystem::path& path) {
    struct stat st {};
    // Any stat failure, a missing name or a denied search alike, answers false.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace varn::util
