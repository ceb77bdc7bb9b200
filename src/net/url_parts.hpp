#pragma once
// URL handling that the HTTP layer, the cloud bridge and the login need,
// with the parser texts that reach pages ("relative URL without a base",
// "empty host", ...). Decisions compare parsed parts, never string prefixes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varn::net {

inline constexpr std::string_view kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kUrlEmptyHost = "empty host";
inline constexpr std::string_view kUrlInvalidPort = "invalid port number";
inline constexpr std::string_view kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kUrlInvalidDomainCharacter = "invalid domain character";

struct UrlParts {
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string host;    // lower case (ASCII); an IPv6 literal keeps its brackets
    std::string port;    // empty when absent or the scheme's default
    std::string path;    // "/" at least
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string serialize() const;
    // "scheme://host[:port]"
    std::string origin() const;
    // The host as libcurl and certificate checks see it (no IPv6 brackets).
    std::string bare_host() const;
};

// The scheme of `text` when it starts with one ("x:" with x a valid scheme
// name), lower-cased.
std::optional<std::string> leading_scheme(std::string_view text);

bool is_special_scheme(std::string_view scheme);

// An absolute http(s)-style URL ("scheme://authority..."). A text without a
// scheme gives "relative URL without a base".
std::expected<UrlParts, std::string> parse_absolute_url(std::string_view text);

// `reference` (a Location value) resolved against the absolute `base`.
std::expected<UrlParts, std::string> resolve_reference(std::string_view base, std::string_view reference);

// The URL without its password (for texts shown to users).
std::string without_password(std::string_view url);

// application/x-www-form-urlencoded serialisation of one name or value:
// ASCII letters, digits and "*-._" kept, a blank as "+", every other byte %XX.
std::string form_urlencode(std::string_view text);

}  // namespace varn::net
