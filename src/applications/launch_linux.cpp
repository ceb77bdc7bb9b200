// The descriptor that was hashed is the one executed, which closes the gap
// between checking a file and running it.
#include "applications/grants.hpp"
#include "applications/launch.hpp"
#include "applications/texts.hpp"
#include "platform/linux/launch/launch.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <cerrno>

namespace varn::applications {

using util::Fd;

Result<std::uint32_t> launch_verified_program(const std::filesystem::path& path, const std::string& sha256,
                                              const std::filesystem::path& cwd) {
    Fd program(open_program(path));
    if (program.get() < 0) return std::unexpected(util::os_error_text(errno));
    if (!is_grantable_descriptor(program.get(), path)) return std::unexpected(std::string(kProgramChanged));
    auto digest = util::sha256_fd_hex(program.get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != sha256) return std::unexpected(std::string(kProgramChanged));
    return platform::launch::start_detached(program.get(), path.native(), cwd.native());
}

}  // namespace varn::applications
