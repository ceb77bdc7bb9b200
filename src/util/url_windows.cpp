#include "util/url.hpp"
#include "util/result.hpp"
#include "util/text.hpp"
#include "util/url_detail.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

namespace varn::util {

namespace {

// Any other byte, such as "%" or a non-ASCII byte, makes the host refused.
bool is_host_byte(char c) {
    return url_detail::is_alpha(c) || url_detail::is_digit(c) || c == '-' || c == '.' || c == '_';
}

// Hex digits, ":" and "." (for a trailing dotted IPv4 part). Having no "%" is what refuses an IPv6
// zone.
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
    // Any byte of 0x80 or above refuses the whole URL, not only the host.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::unexpected("invalid URL: non-ASCII byte");
    auto scheme = scheme_prefix(text);
    Url url;
    url.has_authority = true;
    url.scheme = ascii_lower(*scheme);
    // The text is expected to begin with a scheme and "://", and the 3 skips the "://".
    std::string_view rest = text.substr(scheme->size() + 3);
    // Extra slashes before the host are skipped, as libcurl and browsers do.
    if (is_special_scheme(url.scheme)) rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    // `min` turns npos into the end of the text when there is no "/", "?" or "#".
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest = rest.substr(authority_end);

    // The last "@" divides userinfo from host, so "a@b@host" gives userinfo "a@b". The first ":"
    // then splits user from password, and "u:" keeps an empty password.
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
    // The host keeps its brackets. A size under 3 refuses "[]", and anything after "]" must be ":"
    // plus a port.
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
        // Only the first ":" splits host from port, so "h:1:2" leaves port text "1:2", which fails
        // the whole-text check below. An empty host passes the byte check and is refused at the
        // next test unless the scheme is "file".
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (!std::all_of(host.begin(), host.end(), is_host_byte)) return std::unexpected("invalid URL: bad hostname");
    }
    url.host = ascii_lower(host);
    if (url.host.empty() && url.scheme != "file") return std::unexpected("URL has no host");

    // has_port tells "h:" from "h". Here an empty port is refused, while the browser reader treats
    // it as no port.
    if (has_port) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535)
            return std::unexpected("URL has an invalid port");
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }

    rest = take_query_and_fragment(rest, url);
    // Query and fragment come off first, so "/a/../b?x" gives path "/b". Dot removal that leaves
    // nothing is turned into "/" just below.
    url.path = rest.empty() ? std::string(1, '/') : remove_dot_segments(rest);
    if (url.path.empty()) url.path.push_back('/');
    return url;
}

namespace {

// One IPv4 part as browsers read it: decimal, "0x" hexadecimal or a leading
// "0" octal; nothing when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // With two or more bytes, "0x" switches to base 16 and a leading "0" to base 8. So "0x1F" is
    // 31, "017" is 15, and "0" alone is decimal 0.
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" counts as 0. An empty decimal part, as between the dots of "1..2", is no number.
    if (part.empty()) return base == 16 ? std::optional<std::uint64_t>(0) : std::nullopt;
    std::uint64_t value = 0;
    // The whole part must parse, so "08" fails as octal. A value too large for 64 bits fails too.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// A host whose last label is a number is an IPv4 address to browsers
// ("127.1" is 127.0.0.1); nothing when it is a name, an error text when it
// is an address that cannot be.
std::optional<std::expected<std::string, std::string>> read_ipv4(std::string_view host) {
    // Splits at every dot and keeps empty parts: "1..2" gives "1", "", "2".
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    // The host counts as an address only when its last label is all digits or "0x" plus hex
    // digits. "example.com" stays a name, while "example.1" becomes an address to be checked.
    const bool numeric_last =
        !last.empty() &&
        (std::all_of(last.begin(), last.end(), url_detail::is_digit) ||
         ((last.starts_with("0x") || last.starts_with("0X")) && std::all_of(last.begin() + 2, last.end(), [](char c) {
              return std::isxdigit(static_cast<unsigned char>(c)) != 0;
          })));
    if (!numeric_last) return std::nullopt;
    const std::unexpected<std::string> bad(std::string("invalid IPv4 address"));
    // More than four parts, or any part that is no number, turns the host into an error rather
    // than a name.
    if (parts.size() > 4) return bad;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return bad;
        numbers.push_back(*n);
    }
    // Each part but the last must fit one byte. With n parts the last must be below 2 to the power
    // 8*(5-n): below 2^32 alone, 2^24 after one part, 2^8 after three.
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
        if (numbers[k] > 255) return bad;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return bad;
    std::uint64_t address = numbers.back();
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Checks only the bytes between the brackets and that there are 2 to 7 colons. So "::1" passes,
// and "[1:2]" and "[]" do not.
bool is_ipv6_text(std::string_view inside) {
    if (inside.empty()) return false;
    int colons = 0;
    for (char c : inside) {
        if (c == ':')
            ++colons;
        else if (!is_ipv6_byte(c))
            return false;
    }
    return colons >= 2 && colons <= 7;
}

}  // namespace

// The browser's rules without libcurl: the plain forms of a host (letters,
// digits, "-", "." and "_", an IPv4 address in any form browsers read, a
// bracketed IPv6 address); a host that needs escapes or international
// names is refused rather than read otherwise than a browser would.
std::expected<Url, std::string> url_detail::parse_browser_hierarchical(const std::string& normal) {
    auto scheme = scheme_prefix(normal);
    Url url;
    url.has_authority = true;
    url.scheme = ascii_lower(*scheme);
    std::string_view rest = std::string_view(normal).substr(scheme->size() + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest = rest.substr(authority_end);

    // An empty user means no user, and a password needs at least one byte after ":". So "u:@h" has
    // user "u" and no password, and ":p@h" has password "p" and no user.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        if (!user.empty()) url.user = std::string(user);
        if (colon != std::string_view::npos && colon + 1 < userinfo.size())
            url.password = std::string(userinfo.substr(colon + 1));
    }

    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !is_ipv6_text(authority.substr(1, close - 1)))
            return fail(kUrlInvalidIpv6);
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(kUrlInvalidIpv6);
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (host.empty()) return fail(kUrlEmptyHost);
        if (!std::all_of(host.begin(), host.end(), is_host_byte)) return fail(kUrlInvalidDomainCharacter);
    }
    url.host = ascii_lower(host);
    if (url.host.empty()) return fail(kUrlEmptyHost);
    if (!url.host.starts_with('[')) {
        if (auto v4 = read_ipv4(url.host)) {
            if (!*v4) return std::unexpected(v4->error());
            url.host = **v4;
        }
    }

    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535)
            return fail(kUrlInvalidPort);
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }

    rest = take_query_and_fragment(rest, url);
    url.path = rest.empty() ? std::string(1, '/') : remove_dot_segments(rest);
    // The path always starts with "/", even when dot removal leaves a relative path.
    if (url.path.empty() || url.path.front() != '/') url.path.insert(0, "/");
    return url;
}

// RFC 3986 section 5 on the browser's cleaned and escaped reference.
std::expected<Url, std::string> resolve_browser_url(std::string_view base, std::string_view input) {
    // Input with its own scheme is read alone and the base is not used.
    if (leading_scheme(input)) return parse_browser_url(input);
    std::string reference = url_detail::clean_input(input);
    url_detail::backslashes_to_slashes(reference, 0);
    auto parsed = parse_browser_url(base);
    if (!parsed) return parsed;
    // A scheme-relative "//host/x" only borrows the base scheme, and everything else is read
    // afresh.
    if (reference.starts_with("//")) return parse_browser_url(parsed->scheme + ":" + reference);
    const std::string escaped = url_detail::escape_tail(reference);

    // The fragment always comes from the reference, so the base fragment is dropped even when the
    // reference has none.
    Url target = *parsed;
    Url parts;
    std::string_view path = url_detail::take_query_and_fragment(escaped, parts);
    target.fragment = parts.fragment;
    // An empty path keeps the base path, and keeps the base query unless the reference brings its
    // own.
    if (path.empty()) {
        if (parts.query) target.query = parts.query;
    } else {
        std::string merged;
        if (path.starts_with('/')) {
            merged = std::string(path);
        } else {
            // A relative path replaces everything after the base's last "/": base "/a/b" with "c"
            // gives "/a/c".
            const auto slash = target.path.rfind('/');
            merged =
                (slash == std::string::npos ? std::string("/") : target.path.substr(0, slash + 1)) + std::string(path);
        }
        target.path = url_detail::remove_dot_segments(merged);
        if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
        // The reference's query replaces the base query, and no query clears it.
        target.query = parts.query;
    }
    // Serializing and parsing again sends the merged URL through the same host, IPv4 and port
    // checks as any other browser URL.
    return parse_browser_url(target.serialize());
}

}  // namespace varn::util
