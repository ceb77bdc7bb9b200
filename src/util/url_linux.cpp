/*
 * Implements the two hierarchical-URL steps and resolve_browser_url with libcurl's URL API. Each
 * call makes a CURLU handle owned by CurlUrl, hands libcurl the whole text with kParseFlags, and
 * then read_parts copies the parts into a Url under the strict or the browser rules. The strict
 * step reports errors as English text that carries libcurl's own message. The browser steps turn a
 * CURLUcode or a PartsFault into one of the kUrl texts through the two browser_error overloads.
 */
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

// Lets CurlUrl free its handle with curl_url_cleanup on every return path, including early error
// returns.
struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Strings from curl_url_get must be released with curl_free rather than delete.
struct CurlStringDeleter {
    void operator()(char* p) const { curl_free(p); }
};

// Gives a copy of one part, or nothing when libcurl reports an error or an absent part. The copy
// is built before `owned` frees the raw string on return.
std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(h, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
}

// CURLU_NON_SUPPORT_SCHEME makes libcurl accept schemes it has no support of its own for, so any
// scheme can be read.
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
    if (url.host.empty() && (rules == Rules::browser || url.scheme != "file"))
        return std::unexpected(PartsFault::no_host);
    // The zone goes just before the closing bracket: "[fe80::1]" with zone "eth0" becomes
    // "[fe80::1%25eth0]". Only strict bracketed hosts get it.
    if (auto zone = get_part(h, CURLUPART_ZONEID); zone && rules == Rules::strict && url.host.starts_with('[')) {
        url.host.insert(url.host.size() - 1, "%25" + *zone);
    }
    if (auto port_text = get_part(h, CURLUPART_PORT)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
        if (ec != std::errc{} || end != port_text->data() + port_text->size() || value > 65535) {
            return std::unexpected(PartsFault::bad_port);
        }
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    // A missing or empty path becomes "/".
    url.path = get_part(h, CURLUPART_PATH).value_or("/");
    if (url.path.empty()) url.path = "/";
    url.query = get_part(h, CURLUPART_QUERY);
    url.fragment = get_part(h, CURLUPART_FRAGMENT);
    return url;
}

// The texts pages see for what libcurl refused.
std::string browser_error(CURLUcode rc) {
    // Only four codes get their own text. Every other refusal is reported as an invalid domain
    // character.
    switch (rc) {
        case CURLUE_BAD_PORT_NUMBER:
            return std::string(kUrlInvalidPort);
        case CURLUE_BAD_IPV6:
            return std::string(kUrlInvalidIpv6);
        case CURLUE_NO_HOST:
            return std::string(kUrlEmptyHost);
        case CURLUE_BAD_SCHEME:
            return std::string(kUrlRelativeWithoutBase);
        default:
            return std::string(kUrlInvalidDomainCharacter);
    }
}

std::string browser_error(PartsFault fault) {
    return std::string(fault == PartsFault::no_host ? kUrlEmptyHost : kUrlInvalidPort);
}

}  // namespace

// The view is copied into `owned` because libcurl needs a NUL-terminated string.
std::expected<Url, std::string> url_detail::parse_hierarchical(std::string_view text) {
    CurlUrl h(curl_url());
    if (!h) return std::unexpected("out of memory");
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

// A failed handle allocation is reported with the invalid-domain-character text, so callers only
// ever see kUrl texts.
std::expected<Url, std::string> url_detail::parse_browser_hierarchical(const std::string& normal) {
    CurlUrl h(curl_url());
    if (!h) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, normal.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(browser_error(rc));
    auto url = read_parts(h.get(), Rules::browser);
    if (!url) return std::unexpected(browser_error(url.error()));
    return std::move(*url);
}

// Input with its own scheme is read alone and the base is ignored. Otherwise the base is set on
// the handle first, and the escaped reference is then set on the same handle, which libcurl
// resolves against the URL it already holds. Swapping the two calls would parse the reference as
// an absolute URL.
std::expected<Url, std::string> resolve_browser_url(std::string_view base, std::string_view input) {
    if (leading_scheme(input)) return parse_browser_url(input);
    std::string reference = clean_input(input);
    // Every backslash in the reference becomes "/" before escaping, from its first byte on.
    backslashes_to_slashes(reference, 0);
    CurlUrl h(curl_url());
    if (!h) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    std::string b(base);
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, b.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(browser_error(rc));
    std::string r = escape_tail(reference);
    rc = curl_url_set(h.get(), CURLUPART_URL, r.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(browser_error(rc));
    auto url = read_parts(h.get(), Rules::browser);
    if (!url) return std::unexpected(browser_error(url.error()));
    return std::move(*url);
}

}  // namespace varn::util
