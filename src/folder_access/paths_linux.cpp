/*
 * The POSIX versions: path_components splits on "/" only and never makes a prefix component.
 * join_components writes the components back with "/" and at most one leading "/". canonicalize
 * resolves the path with realpath.
 */
#include "folder_access/paths.hpp"

#include "folder_access/texts.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdlib>

namespace varn::folder_access {

std::vector<Component> path_components(std::string_view path) {
    std::vector<Component> out;
    std::size_t i = 0;
    // Several leading slashes give one root: in "//a" the empty part between them is collapsed, so
    // the path is "/a".
    if (!path.empty() && path.front() == '/') {
        out.push_back({Component::Kind::root, {}});
    } else if (path == "." || path.starts_with("./")) {
        // Only a leading "." survives, so "./a" stays relative to here.
        out.push_back({Component::Kind::current, {}});
        // The scan starts at the "/" after the ".", which gives an empty part that is collapsed.
        i = 1;
    }
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        // For example "/a//b/./" gives root, a, b: the empty parts come from the repeated and
        // trailing "/", and the inner "." is dropped.
        if (part.empty() || part == ".") {
            // collapsed
        } else if (part == "..") {
            out.push_back({Component::Kind::parent, {}});
        } else {
            // The name is a view into `path`, so the returned components must not outlive the text
            // they were split from.
            out.push_back({Component::Kind::normal, part});
        }
        // When end is path.size(), i moves past the end and the loop stops.
        i = end + 1;
    }
    return out;
}

std::string join_components(const std::vector<Component>& comps, std::size_t count) {
    std::string s;
    bool rooted = false;
    for (std::size_t k = 0; k < count; ++k) {
        const Component& c = comps[k];
        if (c.kind == Component::Kind::root) {
            rooted = true;
            continue;
        }
        if (!s.empty()) s.push_back('/');
        append_component(s, c);
    }
    // The root is written once, in front. For root, a, b the loop builds "a/b" and the result is
    // "/a/b". With only the root counted, the result is "/".
    return rooted ? "/" + s : s;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // Keeps "/" as "/name" and does not double a slash the folder already ends with.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::filesystem::path native_path(const std::string& path) { return path; }

std::expected<std::string, std::string> canonicalize(const std::string& path) {
    // c_str() would end the string at the first NUL, so realpath would resolve a shorter path than
    // the one asked for.
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
    // With a null buffer, realpath allocates the result with malloc, which is why it is released
    // with std::free below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(util::os_error_text(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace varn::folder_access
