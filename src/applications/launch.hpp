#pragma once
// Starting a granted program for app.launch.
#include "core/app.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace varn::applications {

// Opens the executable at `path`, checks that it is still grantable and that
// its bytes hash to `sha256`, and runs exactly that open file (not whatever
// the path names a moment later) as a new session: no arguments, working
// directory `cwd`, standard streams on /dev/null, the desktop's environment.
// The started process is not tracked; nothing is left behind to reap.
// Gives its process id.
Result<std::uint32_t> launch_verified_program(const std::filesystem::path& path, const std::string& sha256,
                                              const std::filesystem::path& cwd);

}  // namespace varn::applications
