#pragma once
// Opening paths so that they cannot lead out of a granted folder, even when
// someone inside the folder swaps a directory for a link while we work.
//
// The guards decide on a canonical path; between that decision and the open
// a component may have been replaced by a link to elsewhere. So the file
// operations open the granted folder itself and resolve the rest of the path
// relative to it, refusing any way out (absolute links, "..", magic links).
// Where the kernel cannot do that in one call, a component walk that
// refuses every link does it.
#include <sys/types.h>

#include "util/unique_fd.hpp"

#include <expected>
#include <string>
#include <utility>

namespace varn::folder_access {

using util::Fd;

// errno values; EXDEV means "this would have led out of the folder".
using Opened = std::expected<Fd, int>;

// The granted folder itself (a canonical path), refusing a link in its place.
Opened open_folder(const std::string& folder);

// `relative` (plain names joined by "/", empty for the folder itself) below
// the folder `dir`, with open(2) flags and mode. O_CLOEXEC is always added.
Opened open_beneath(int dir, const std::string& relative, int flags, mode_t mode = 0);

// Tests run the races against the component walk too.
void use_component_walk_for_test(bool on);

}  // namespace varn::folder_access
