#pragma once
// What a mini-app's file call must pass before the grants are asked: its
// path inside one of the folders the page granted to the mini-app (sent with
// every call, never stored), judged by the same path rules as the grants.
#include "util/result.hpp"

#include <string>
#include <vector>

namespace varn::folder_access {

// The path (or, for a path that does not exist, its existing parent and
// its last name) must lie inside one of the roots, every link resolved and
// compared component by component.
Done ensure_path_in_granted_roots(const std::string& path, const std::vector<std::string>& roots);

}  // namespace varn::folder_access
