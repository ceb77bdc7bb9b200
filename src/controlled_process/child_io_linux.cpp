#include "controlled_process/child_io.hpp"

#include "controlled_process/texts.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace varn::controlled_process {

std::expected<void, std::string> drain_pipe(OutputCapture& capture, int fd) {
    char buffer[kPipeReadBytes];
    for (int i = 0; i < kReadsPerDrain; ++i) {
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) != 0) {
            if (errno == EPIPE) return {};
            return std::unexpected(util::os_error_text(errno));
        }
        // A pipe whose writer has gone reports 0 as well; that ends the call
        // like an empty one.
        if (available <= 0) return {};
        const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(available), sizeof buffer);
        ssize_t n;
        do {
            n = ::read(fd, buffer, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN) return {};
            return std::unexpected(util::os_error_text(errno));
        }
        if (n == 0) return {};
        capture_bytes(capture, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return {};
}

Environment child_environment() {
    Environment env;
    for (auto name : CHILD_ENV_ALLOW_LIST) {
        if (const char* value = std::getenv(std::string(name).c_str())) env.emplace_back(std::string(name), value);
    }
    return env;
}

// The kernel runs the file the text names; batch files mean nothing to it.
std::vector<std::string> system_program_names(std::string_view) { return {}; }

}  // namespace varn::controlled_process
