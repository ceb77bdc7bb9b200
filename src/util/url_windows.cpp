#include "util/url.hpp"
#include "util/text.hpp"
#include "util/url_detail.hpp"

#include <algorithm>
#include <charconv>

namespace varn::util {

namespace {

bool is_host_byte(char c) {
    return url_detail::is_alpha(c) || url_detail::is_digit(c) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_byte(char c) {
    return url_detail::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

// Without libcurl the reader takes only the plain forms: a host of letters,
// digits, "-", "." and "_" or a bracketed IPv6 address without a zone, a port
// of digits, and ASCII throughout. Anything else (escapes or non-ASCII in the
// host, a zone, an empty port) is refused rather than read differently from
// the web view: these URLs decide rights.
std::expected<Url, std::string> url_detail::parse_hierarchical(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::unexpected("invalid URL: non-ASCII byte");
    auto scheme = scheme_prefix(text);
    Url url;
    url.has_authority = true;
    url.scheme = ascii_lower(*scheme);
    std::string_view rest = text.substr(scheme->size() + 3);
    // Extra slashes before the host are skipped, as libcurl and browsers do.
    if (is_special_scheme(url.scheme)) rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest = rest.substr(authority_end);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            url.user = std::string(userinfo.substr(0, colon));
            url.password = std::string(userinfo.substr(colon + 1));
        } else {
            url.user = std::string(userinfo);
        }
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid URL: bad IPv6 address");
        host = authority.substr(0, close + 1);
        if (host.size() < 3 || !std::all_of(host.begin() + 1, host.end() - 1, is_ipv6_byte))
            return std::unexpected("invalid URL: bad IPv6 address");
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid URL: bad IPv6 address");
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (!std::all_of(host.begin(), host.end(), is_host_byte))
            return std::unexpected("invalid URL: bad hostname");
    }
    url.host = ascii_lower(host);
    if (url.host.empty() && url.scheme != "file") return std::unexpected("URL has no host");

    if (has_port) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535)
            return std::unexpected("URL has an invalid port");
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }

    rest = take_query_and_fragment(rest, url);
    url.path = rest.empty() ? std::string(1, '/') : remove_dot_segments(rest);
    if (url.path.empty()) url.path.push_back('/');
    return url;
}

}  // namespace varn::util
