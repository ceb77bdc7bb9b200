/*
 * Decides whether a URL is one of the service's pages by parsing it and comparing its scheme and
 * host. The one-argument form compares against the host of the process's service origin, parsed
 * once.
 */
#include "app/navigation_filter.hpp"

#include "config/service_origin.hpp"
#include "util/url.hpp"

#include <string>

namespace varn {

bool is_service_url(std::string_view url, std::string_view service_host) {
    auto parsed = util::parse_url(url);
    if (!parsed) return false;
    if (parsed->scheme != "https" || !parsed->has_authority) return false;
    return !parsed->host.empty() && parsed->host == service_host;
}

bool is_service_url(std::string_view url) {
    // When the origin does not parse, the host stays empty and the empty-host check makes every
    // URL fail.
    static const std::string host = [] {
        auto origin = util::parse_url(config::service_origin());
        return origin ? origin->host : std::string();
    }();
    return is_service_url(url, host);
}

}  // namespace varn
