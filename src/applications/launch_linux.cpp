// The descriptor that was hashed is the one executed, which closes the gap
// between checking a file and running it.
#include "applications/launch.hpp"
#include "platform/linux/launch/launch.hpp"
#include "util/path_text.hpp"

namespace varn::applications {

Result<std::uint32_t> launch_verified_program(const VerifiedGrant& verified, const std::filesystem::path& cwd) {
    return platform::launch::start_detached(verified.program->get(), util::path_from_utf8(verified.grant.path).native(),
                                            cwd.native());
}

}  // namespace varn::applications
