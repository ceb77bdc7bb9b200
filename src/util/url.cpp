#include "util/url.hpp"
#include "util/text.hpp"
#include "util/url_detail.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

namespace varn::util {

using namespace url_detail;

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
    void operator()(char* p) const { curl_free(p); }
};

// A part libcurl cannot give, whether absent or failed, reads as nothing, so callers treat both
// cases alike. libcurl's copy is freed once it has been copied into the std::string.
std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(h, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// Where the strict and the browser rules read libcurl's parts differently.
enum class Rules { strict, browser };
enum class PartsFault { no_host, bad_port };

// The parts of a URL libcurl accepted. Under the strict rules an IPv6 zone is
// kept ("%25eth0") and a file URL may have no host; a browser drops the zone
// and needs a host, and treats an empty user or password as none.
std::expected<Url, PartsFault> read_parts(CURLU* h, Rules rules) {
    Url url;
    url.has_authority = true;
    url.scheme = ascii_lower(get_part(h, CURLUPART_SCHEME).value_or(""));
    url.user = get_part(h, CURLUPART_USER);
    url.password = get_part(h, CURLUPART_PASSWORD);
    if (rules == Rules::browser) {
        if (url.user && url.user->empty()) url.user.reset();
        if (url.password && url.password->empty()) url.password.reset();
    }
    url.host = ascii_lower(get_part(h, CURLUPART_HOST).value_or(""));
    // An empty host is accepted only under the strict rules and only for the file scheme;
    // otherwise it is the no_host fault.
    if (url.host.empty() && (rules == Rules::browser || url.scheme != "file")) return std::unexpected(PartsFault::no_host);
    if (auto zone = get_part(h, CURLUPART_ZONEID); zone && rules == Rules::strict && url.host.starts_with('[')) {
        // The zone is put back before the closing "]": host "[fe80::1]" with zone "eth0" becomes
        // "[fe80::1%25eth0]", so serialize() keeps it.
        url.host.insert(url.host.size() - 1, "%25" + *zone);
    }
    if (auto port_text = get_part(h, CURLUPART_PORT)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
        // The whole text must be digits worth at most 65535. "99999" fails with bad_port instead
        // of being cut to 16 bits.
        if (ec != std::errc{} || end != port_text->data() + port_text->size() || value > 65535) {
            return std::unexpected(PartsFault::bad_port);
        }
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    // An absent or empty path reads as "/", keeping the Url rule for hierarchical URLs.
    url.path = get_part(h, CURLUPART_PATH).value_or("/");
    if (url.path.empty()) url.path = "/";
    url.query = get_part(h, CURLUPART_QUERY);
    url.fragment = get_part(h, CURLUPART_FRAGMENT);
    return url;
}

// The texts pages see for what libcurl refused.
std::string browser_error(CURLUcode rc) {
    switch (rc) {
    case CURLUE_BAD_PORT_NUMBER: return std::string(kUrlInvalidPort);
    case CURLUE_BAD_IPV6: return std::string(kUrlInvalidIpv6);
    case CURLUE_NO_HOST: return std::string(kUrlEmptyHost);
    case CURLUE_BAD_SCHEME: return std::string(kUrlRelativeWithoutBase);
    // Every other libcurl refusal is reported with this one text.
    default: return std::string(kUrlInvalidDomainCharacter);
    }
}

std::string browser_error(PartsFault fault) {
    return std::string(fault == PartsFault::no_host ? kUrlEmptyHost : kUrlInvalidPort);
}

bool has_control_or_blank(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// Percent-encoding as browsers apply it to the path, query and fragment of a
// special URL (upper-case hex; existing escapes kept), so that libcurl, which
// would otherwise refuse a blank or write "+" for it, sees the same address a
// browser would send.
enum class Component { path, query, fragment };

// Blanks, controls, non-ASCII bytes, the double quote and the angle brackets are escaped in every
// part, and each part adds its own few characters. "%" itself is never escaped, which is how
// existing escapes are kept.
bool needs_escape(unsigned char c, Component where) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') return true;
    switch (where) {
    case Component::path: return c == '`' || c == '{' || c == '}';
    case Component::query: return c == '\'';
    case Component::fragment: return c == '`';
    }
    return false;
}

void append_escaped(std::string& out, std::string_view text, Component where) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (needs_escape(c, where)) {
            out += '%';
            // High nibble first, then low, in upper case: a blank becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// "path?query#fragment" (any part may be empty or missing) with each part
// percent-encoded by its own set.
std::string escape_tail(std::string_view tail) {
    std::string out;
    // The tail is split at the first "#" before "?" is sought, so a "?" in the fragment stays
    // there: "/a?b#c?d" gives path "/a", query "b" and fragment "c?d".
    std::size_t hash = tail.find('#');
    std::string_view before = tail.substr(0, hash);
    std::size_t question = before.find('?');
    append_escaped(out, before.substr(0, question), Component::path);
    if (question != std::string_view::npos) {
        out += '?';
        append_escaped(out, before.substr(question + 1), Component::query);
    }
    if (hash != std::string_view::npos) {
        out += '#';
        append_escaped(out, tail.substr(hash + 1), Component::fragment);
    }
    return out;
}

// Browsers drop tabs and line breaks anywhere in an address and blanks and
// control bytes at its ends.
std::string clean_input(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // Only tab, line feed and carriage return are dropped from the inside; other controls stay for
    // later escaping or refusal.
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// In a special URL a backslash before the query counts as "/".
void backslashes_to_slashes(std::string& text, std::size_t from) {
    std::size_t end = text.find_first_of("?#", from);
    if (end == std::string::npos) end = text.size();
    for (std::size_t i = from; i < end; ++i)
        if (text[i] == '\\') text[i] = '/';
}

}  // namespace

std::expected<Url, std::string> url_detail::parse_hierarchical(std::string_view text) {
    CurlUrl h(curl_url());
    if (!h) return std::unexpected("out of memory");
    // curl_url_set takes a NUL-terminated string, which a string_view does not promise.
    std::string owned(text);
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));

    auto url = read_parts(h.get(), Rules::strict);
    if (!url) {
        if (url.error() == PartsFault::no_host) return std::unexpected("URL has no host");
        return std::unexpected("URL has an invalid port");
    }
    return std::move(*url);
}

std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
    if (has_forbidden_byte(reference)) return std::unexpected("URL contains a blank or control character");
    // A reference with its own scheme ignores the base; "//host/p" borrows only the base's scheme.
    if (scheme_prefix(reference)) return parse_url(reference);
    if (reference.starts_with("//")) return parse_url(base.scheme + ":" + std::string(reference));

    std::string_view rest = reference;
    std::optional<std::string> fragment;
    std::optional<std::string> query;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    // Resolution starts from the base and replaces what the reference gives. The fragment is
    // always replaced, so a reference without "#" drops the base's fragment.
    Url target = base;
    target.fragment = fragment;
    if (rest.empty()) {
        if (query) target.query = query;
        if (!base.has_authority && !query) return target;  // "#f" on an opaque URL
    } else {
        if (!base.has_authority) return std::unexpected("cannot resolve a relative reference against " + base.scheme + ":");
        std::string merged;
        if (rest.starts_with('/')) {
            merged = std::string(rest);
        } else {
            // A relative path replaces the last segment of the base path. Base "/a/b" with "../c"
            // merges to "/a/../c", which remove_dot_segments turns into "/c".
            auto slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + std::string(rest);
        }
        target.path = remove_dot_segments(merged);
        if (target.path.empty() || target.path[0] != '/') target.path.insert(0, "/");
        target.query = query;
    }
    if (!target.has_authority) return target;
    // Serialising and parsing again puts the result through the same strict checks as a URL
    // written out in full.
    return parse_url(target.serialize());
}

std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto parsed = parse_url(base);
    if (!parsed) return parsed;
    return resolve_url(*parsed, reference);
}

// Only ASCII letters, digits and "-._~" are kept; every other byte, blank included, becomes %XX.
// "a b/c" gives "a%20b%2Fc".
std::string encode_query_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    return out;
}

std::string decode_percent(std::string_view text, bool plus_as_space) {
    auto hex = [](char c) -> int {
        if (is_digit(c)) return c - '0';
        c = ascii_lower(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape is decoded only when two hex digits of either case follow the "%". "%2f" gives
        // "/", while "%zz" is copied as written.
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The first pair whose decoded name matches wins, and its value is decoded with "+" read as a
// blank. A name with no "=" gives an empty string. On "a=1&b=x%20y", the name "b" gives "x y".
std::optional<std::string> query_parameter(const Url& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    std::string_view rest = *url.query;
    while (true) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (decode_percent(pair.substr(0, eq), true) == name) {
            return eq == std::string_view::npos ? std::string() : decode_percent(pair.substr(eq + 1), true);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest = rest.substr(amp + 1);
    }
}

std::expected<Url, std::string> parse_browser_url(std::string_view input) {
    std::string text = clean_input(input);
    auto scheme = leading_scheme(text);
    if (!scheme) return std::unexpected(std::string(kUrlRelativeWithoutBase));
    const bool special = is_special_scheme(*scheme);
    if (special) backslashes_to_slashes(text, scheme->size() + 1);
    std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
    if (!rest.starts_with("//")) {
        // "https:host/x" is read as "https://host/x" for the special schemes.
        if (!special || *scheme == "file") return std::unexpected(std::string(kUrlRelativeWithoutBase));
    }
    while (rest.starts_with("/")) rest.remove_prefix(1);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // A blank or control byte inside the authority is never a host character.
    if (has_control_or_blank(authority)) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    // The URL is rebuilt with "//", so libcurl always reads an authority.
    std::string normal = *scheme + "://" + std::string(authority) +
                         (auth_end == std::string_view::npos ? std::string() : escape_tail(rest.substr(auth_end)));
    CurlUrl h(curl_url());
    if (!h) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, normal.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(browser_error(rc));
    auto url = read_parts(h.get(), Rules::browser);
    if (!url) return std::unexpected(browser_error(url.error()));
    return std::move(*url);
}

std::expected<Url, std::string> resolve_browser_url(std::string_view base, std::string_view input) {
    if (leading_scheme(input)) return parse_browser_url(input);
    std::string reference = clean_input(input);
    backslashes_to_slashes(reference, 0);
    CurlUrl h(curl_url());
    if (!h) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    std::string b(base);
    // With the base set first, setting the reference on the same handle makes libcurl resolve it
    // against that base.
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, b.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(browser_error(rc));
    std::string r = escape_tail(reference);
    rc = curl_url_set(h.get(), CURLUPART_URL, r.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(browser_error(rc));
    auto url = read_parts(h.get(), Rules::browser);
    if (!url) return std::unexpected(browser_error(url.error()));
    return std::move(*url);
}

std::string browser_normalise(std::string_view text) {
    std::string cleaned = clean_input(text);
    const std::size_t authority = cleaned.find("://");
    if (authority == std::string::npos) return cleaned;
    const std::size_t rest = cleaned.find_first_of("/?#", authority + 3);
    if (rest == std::string::npos) return cleaned;
    return cleaned.substr(0, rest) + escape_tail(std::string_view(cleaned).substr(rest));
}

std::string without_password(std::string_view url) {
    auto parsed = parse_browser_url(url);
    if (!parsed || !parsed->password) return std::string(url);
    parsed->password.reset();
    return parsed->serialize();
}

// Unlike encode_query_component, this keeps "*", escapes "~" and writes a blank as "+": "a b~"
// gives "a+b%7E".
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace varn::util
