/*
 * Linux answers for the platform name, the computer name and the process id.
 */
#include "agent_runtime/device_name.hpp"

#include "agent_runtime/texts.hpp"
#include "util/text.hpp"

#include <unistd.h>

namespace varn::agent_runtime {

std::string_view platform_name() { return texts::kPlatformName; }

std::string computer_name() {
    char host[256] = {};
    // Asking for one byte less than the buffer leaves its zeroed last byte in place, so even a
    // cut-off long name still ends in a zero.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && util::is_valid_utf8(host)) return host;
    return std::string(texts::kPlatformName);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace varn::agent_runtime
