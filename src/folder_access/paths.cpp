/*
 * Builds the path queries shared by both systems on top of path_components and join_components,
 * which each system's file supplies. Every query splits its inputs into components and compares or
 * rejoins those, so different spellings of one path, such as "/a//b" and "/a/b", give the same
 * answer.
 */
#include "folder_access/paths.hpp"

#include "folder_access/texts.hpp"
#include "util/text.hpp"

namespace varn::folder_access {

// Both versions of join_components write prefix and root components themselves before calling
// this, so the default case writes a normal component's name.
void append_component(std::string& path, const Component& component) {
    switch (component.kind) {
        case Component::Kind::current:
            path.push_back('.');
            break;
        case Component::Kind::parent:
            path.append("..");
            break;
        default:
            path.append(component.name);
            break;
    }
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(std::string_view path, std::string_view base) {
    const auto p = path_components(path);
    const auto b = path_components(base);
    // A base with more components than the path cannot be a leading run of it, and this check also
    // keeps p[k] below in range.
    if (b.size() > p.size()) return false;
    for (std::size_t k = 0; k < b.size(); ++k) {
        // Comparing whole components means "/a/bc" does not start with "/a/b", although its text
        // does.
        if (!(p[k] == b[k])) return false;
    }
    return true;
}

std::optional<std::string> relative_below(std::string_view path, std::string_view base) {
    const auto p = path_components(path);
    const auto b = path_components(base);
    if (b.size() > p.size()) return std::nullopt;
    for (std::size_t k = 0; k < b.size(); ++k) {
        if (!(p[k] == b[k])) return std::nullopt;
    }
    std::string rel;
    for (std::size_t k = b.size(); k < p.size(); ++k) {
        // Only plain names may lead down from a grant.
        if (p[k].kind != Component::Kind::normal) return std::nullopt;
        if (!rel.empty()) rel += '/';
        rel += p[k].name;
    }
    // A path equal to the base gives an empty string, which is not the same as nothing.
    return rel;
}

std::optional<std::string> parent_path(std::string_view path) {
    const auto comps = path_components(path);
    // For "/a/b" the components are root, a, b, and the first two join to "/a". For "a" zero
    // components join to "". For "/" the last component is the root, so there is no parent.
    if (comps.empty() || comps.back().kind == Component::Kind::root || comps.back().kind == Component::Kind::prefix)
        return std::nullopt;
    return join_components(comps, comps.size() - 1);
}

std::optional<std::string> file_name(std::string_view path) {
    const auto comps = path_components(path);
    // For "a/." the "." is collapsed and the name is "a"; for "/a/.." the last component is a
    // parent, so there is no name.
    if (comps.empty() || comps.back().kind != Component::Kind::normal) return std::nullopt;
    return std::string(comps.back().name);
}

std::string path_text(std::string_view path) { return util::utf8_lossy(path); }

}  // namespace varn::folder_access
