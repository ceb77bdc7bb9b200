#pragma once
// Starting a granted program for app.launch.
#include "applications/grants.hpp"
#include "core/app.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace varn::applications {

// Runs exactly the program that `verified` holds open (not whatever its
// path names a moment later) as a new session: no arguments, working
// directory `cwd`, standard streams on /dev/null, the desktop's environment.
// The started process is not tracked; nothing is left behind to reap.
// Gives its process id.
Result<std::uint32_t> launch_verified_program(const VerifiedGrant& verified, const std::filesystem::path& cwd);

}  // namespace varn::applications
