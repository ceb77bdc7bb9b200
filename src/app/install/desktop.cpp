#include "app/install/desktop.hpp"

#include "desktop/opener.hpp"
#include "desktop/preview.hpp"

#include <memory>

namespace varn::desktop {

void install_open_external(Operations& ops) {
    // One budget for the whole program: every window's pages and the login
    // flow's one start share it.
    auto limiter = std::make_shared<OpenLimiter>();
    ops.open_external = [limiter](std::string url) { return open_external(url, *limiter); };
}

void install_preview(Operations& ops) {
    ops.preview_screenshot = [](std::string data_url) { return preview_screenshot(data_url); };
}

}  // namespace varn::desktop
