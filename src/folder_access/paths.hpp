#pragma once
// Path handling for the grants: paths are compared component by component,
// never as text, and split the way the guards' rules mean it:
//  - repeated "/" and "." components (other than a leading "./") vanish, so
//    "/a//b/./" is the path "/a/b";
//  - the parent of "/a/b" is "/a", of "a" the empty path, and "/" and the
//    empty path have none;
//  - the file name is the last component when it is a plain name: "/a/.."
//    and "/" have none, while "a/." is the name "a".
// These differ from std::filesystem (which keeps "." and trailing "/" as
// components), so the guards use them and nothing else.
//
// On Windows a path may begin with a prefix ("C:", "\\?\C:",
// "\\?\UNC\server\share", "\\server\share"), which is a component of
// its own: "C:\Data" and "\\?\C:\Data" are different paths. Both "\"
// and "/" separate, except after a "\\?\" prefix, where only "\" does
// and a "." is kept, as the system reads such paths.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::folder_access {

struct Component {
    enum class Kind { prefix, root, current, parent, normal };
    Kind kind;
    std::string_view name;  // for prefix and normal components
    bool operator==(const Component&) const = default;
};

std::vector<Component> path_components(std::string_view path);
// Appends the text of a current ("."), parent ("..") or named component, as
// both systems write it.
void append_component(std::string& path, const Component& component);
// The path of the first `count` components.
std::string join_components(const std::vector<Component>& components, std::size_t count);

bool same_path(std::string_view a, std::string_view b);
// True when `base`'s components are a leading run of `path`'s; a folder
// lies inside itself.
bool path_starts_with(std::string_view path, std::string_view base);
// The components of `path` after those of `base` joined with "/" (empty for
// the base itself); nothing when `path` does not start with `base`.
std::optional<std::string> relative_below(std::string_view path, std::string_view base);

std::optional<std::string> parent_path(std::string_view path);
std::optional<std::string> file_name(std::string_view path);
// "/" + name for the root, else folder + "/" + name ("\\" on Windows).
std::string join_path(std::string_view folder, std::string_view name);

// The path as the file system calls take it (UTF-16 on Windows).
std::filesystem::path native_path(const std::string& path);

// Absolute, every link resolved; or the error's text.
std::expected<std::string, std::string> canonicalize(const std::string& path);

// How a path is shown to pages and written to files: invalid UTF-8 becomes U+FFFD.
std::string path_text(std::string_view path);

}  // namespace varn::folder_access
