/*
 * Appends the suffix in the path's native form, so the path's own name is never narrowed.
 */
#include "util/path_text.hpp"

namespace varn::util {

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += path_from_utf8(suffix).native();
    return out;
}

}  // namespace varn::util
