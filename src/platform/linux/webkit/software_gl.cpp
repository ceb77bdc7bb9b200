#include "platform/linux/webkit/software_gl.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace varn::platform {

bool gl_draws_in_software(const std::filesystem::path& dri, const char* always_software) {
    // Mesa reads the variable as a boolean: set and not "0" or "false".
    if (always_software != nullptr) {
        const std::string_view v(always_software);
        if (!v.empty() && v != "0" && v != "false") return true;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& node = it->path();
        // A render node that this user may not open is as good as none.
        if (node.filename().native().starts_with("renderD") && ::access(node.c_str(), R_OK | W_OK) == 0) return false;
    }
    return true;
}

bool gl_draws_in_software() { return gl_draws_in_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE")); }

}  // namespace varn::platform
