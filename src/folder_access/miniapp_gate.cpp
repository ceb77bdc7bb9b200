/*
 * Checks a mini-app's file path against the roots it was given. Both the path and every root are
 * reduced to canonical form, and then a component-wise prefix test decides.
 */
#include "folder_access/miniapp_gate.hpp"

#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "util/path_text.hpp"

namespace varn::folder_access {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Done ensure_path_in_granted_roots(const std::string& path, const std::vector<std::string>& roots) {
    std::string candidate;
    // A path with metadata is resolved whole. Otherwise only its parent must resolve, and the last
    // name is appended unresolved.
    if (!path.empty() && util::has_metadata(native_path(path))) {
        auto c = canonicalize(path);
        if (!c) return fail(kFilePathUnavailable);
        candidate = std::move(*c);
    } else {
        auto parent = parent_path(path);
        if (!parent) return fail(kFilePathInvalid);
        auto c = canonicalize(*parent);
        if (!c) return fail(kFilePathUnavailable);
        candidate = std::move(*c);
        if (auto name = file_name(path)) candidate = join_path(candidate, *name);
    }
    for (const auto& root : roots) {
        // Each root is canonicalized again on every call. A root that cannot be resolved is
        // skipped rather than failing the whole check.
        auto r = canonicalize(root);
        if (r && path_starts_with(candidate, *r)) return kOk;
    }
    return fail(kPathOutsideMiniappRoots);
}

}  // namespace varn::folder_access
