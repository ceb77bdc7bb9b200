/*
 * The Windows versions. read_prefix measures any leading drive, device, UNC or "\\?\" prefix.
 * path_components keeps that prefix as a component of its own, then splits the rest on "\" and
 * "/", or only on "\" after "\\?\". join_components writes the prefix back as it was and uses "\"
 * between the other components. canonicalize refuses a NUL, then hands the path to
 * util::final_path_of.
 */
#include "folder_access/paths.hpp"

#include "folder_access/texts.hpp"
#include "util/final_path.hpp"
#include "util/wide_text.hpp"

#include <vector>

namespace varn::folder_access {

namespace {

// `verbatim` is set only for paths that begin with "\\?\".
bool is_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

bool is_drive(std::string_view s) {
    // Only the first two characters are looked at, so "C:foo" also counts as a drive: its prefix
    // is "C:" and the rest stays relative to that drive.
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The end of the next `count` components after `from` (separated as given).
std::size_t skip_components(std::string_view path, std::size_t from, int count, bool verbatim) {
    // For "\\server\share\x" from 2 with count 2, the first pass stops at the "\" at index 8. The
    // second skips it and stops at index 14, which gives the prefix "\\server\share".
    std::size_t i = from;
    for (int k = 0; k < count; ++k) {
        if (k > 0 && i < path.size()) ++i;  // the separator between them
        while (i < path.size() && !is_separator(path[i], verbatim)) ++i;
    }
    return i;
}

struct Prefix {
    std::size_t length = 0;
    bool verbatim = false;
};

// "\\?\UNC\server\share", "\\?\C:", "\\?\name", "\\.\device",
// "\\server\share" or "C:".
Prefix read_prefix(std::string_view path) {
    // "\\?\" is four characters, and "UNC\" brings the offset to 8, where the server and share
    // components start.
    if (path.starts_with("\\\\?\\")) {
        const std::string_view rest = path.substr(4);
        if (rest.starts_with("UNC\\")) return {skip_components(path, 8, 2, true), true};
        // "\\?\C:" is six characters. It counts as a drive prefix only when the path ends there or
        // goes on with "\"; "\\?\C:x" instead takes the single component "C:x" as its prefix.
        if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return {6, true};
        return {skip_components(path, 4, 1, true), true};
    }
    if (path.starts_with("\\\\.\\")) return {skip_components(path, 4, 1, false), false};
    // A third separator, as in "\\\a", is not a server name, so such a path has no prefix and
    // starts with a root.
    if (path.size() > 2 && path.starts_with("\\\\") && !is_separator(path[2], false))
        return {skip_components(path, 2, 2, false), false};
    if (is_drive(path)) return {2, false};
    // No prefix: length 0 and not verbatim, so "/" also separates.
    return {};
}

}  // namespace

std::vector<Component> path_components(std::string_view path) {
    std::vector<Component> out;
    const Prefix prefix = read_prefix(path);
    std::size_t i = prefix.length;
    // The prefix's name is a view into `path`, like every name here, so the components must not
    // outlive it.
    if (prefix.length > 0) out.push_back({Component::Kind::prefix, path.substr(0, prefix.length)});
    // "C:\Data" gives the components prefix, root, Data; "C:Data" has no root and stays relative
    // to the drive's current folder.
    if (i < path.size() && is_separator(path[i], prefix.verbatim)) {
        out.push_back({Component::Kind::root, {}});
    } else if (prefix.length == 0 && (path == "." || path.starts_with("./") || path.starts_with(".\\"))) {
        // Only a leading "." survives, so ".\a" stays relative to here.
        out.push_back({Component::Kind::current, {}});
        // The scan starts at the separator after the ".", which gives an empty part that is
        // collapsed.
        i = 1;
    }
    while (i < path.size()) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end], prefix.verbatim)) ++end;
        const std::string_view part = path.substr(i, end - i);
        // In "\\?\C:\a\.\b" the "." is kept as a current component, while in "C:\a\.\b" it is
        // dropped.
        if (part.empty() || (part == "." && !prefix.verbatim)) {
            // collapsed
        } else if (part == ".") {
            out.push_back({Component::Kind::current, {}});
        } else if (part == "..") {
            out.push_back({Component::Kind::parent, {}});
        } else {
            out.push_back({Component::Kind::normal, part});
        }
        i = end + 1;
    }
    return out;
}

// For prefix "C:", root, a, b this builds "C:", then "\", then "a" with no separator because none
// is owed yet, then "\b", giving "C:\a\b".
std::string join_components(const std::vector<Component>& comps, std::size_t count) {
    std::string s;
    bool need_separator = false;
    for (std::size_t k = 0; k < count; ++k) {
        const Component& c = comps[k];
        switch (c.kind) {
            case Component::Kind::prefix:
                s.append(c.name);
                continue;
            case Component::Kind::root:
                s.push_back('\\');
                continue;
            default:
                break;
        }
        if (need_separator) s.push_back('\\');
        need_separator = true;
        append_component(s, c);
    }
    return s;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // Unlike the POSIX version, a folder ending in either separator gets no extra "\".
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

std::filesystem::path native_path(const std::string& path) { return util::to_wide(path); }

// The final path of the opened file or folder: every link and junction
// resolved, in the extended-length form ("\\?\C:\..." or "\\?\UNC\...").
std::expected<std::string, std::string> canonicalize(const std::string& path) {
    // A path with a NUL is refused with the same text on both systems before it goes any further.
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
    return util::final_path_of(path);
}

}  // namespace varn::folder_access
