/*
 * Turns a window's address into the URL it loads: absolute addresses unchanged, anything else as a
 * built-in page.
 */
#include "framework/window_url.hpp"

namespace varn::framework {

std::string resolve_window_url(std::string_view url) {
    if (url.find("://") != std::string_view::npos) return std::string(url);
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    std::string out(kLocalScheme);
    out += "://";
    out += kLocalHost;
    out += '/';
    out += url;
    return out;
}

}  // namespace varn::framework
