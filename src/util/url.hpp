#pragma once
// One URL parser for every place that decides something from an address: the
// command access check, the navigation filter, the cloud bridge, the login
// flow and opening outside links. Decisions compare parsed parts (scheme,
// host, port), never string prefixes, so "https://host@evil/" is a URL on the
// host "evil" and "https://host.evil/" is not the host "host".
//
// Two sets of rules share one parser and one Url:
// - parse_url / resolve_url are strict: they refuse what a browser would have
//   to repair first (blanks, controls, a backslash in the authority, a special
//   scheme without "//"). Decisions about rights (the command access table,
//   the navigation filter) use these, so a repaired address never passes a
//   check that the written one would fail.
// - parse_browser_url / resolve_browser_url read an address as a browser does
//   and give the error texts pages see (kUrl... below). The HTTP client, the
//   cloud bridge and the login use these, because they must reach the same
//   address a browser would.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varn::util {

// Parser texts that reach pages.
inline constexpr std::string_view kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kUrlEmptyHost = "empty host";
inline constexpr std::string_view kUrlInvalidPort = "invalid port number";
inline constexpr std::string_view kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kUrlInvalidDomainCharacter = "invalid domain character";

struct Url {
    std::string scheme;  // lower-case, without ":"
    // Hierarchical URLs ("scheme://authority/path") have an authority; an
    // opaque one ("mailto:a@b", "about:blank") keeps everything after the
    // scheme's ":" in `path` and has no host.
    bool has_authority = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;  // lower-case; an IPv6 address keeps its brackets: "[::1]"
    // The port written in the URL, nothing when absent or equal to the
    // scheme's default port (":443" on https is dropped).
    std::optional<std::uint16_t> port;
    std::string path;                     // "/" at least for a hierarchical URL, dot segments removed
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The explicit port, else the scheme's default, else nothing.
    std::optional<std::uint16_t> effective_port() const;
    // "scheme://host[:port]" with the default port dropped; empty for a URL
    // without an authority.
    std::string origin() const;
    // The whole URL again, in the parsed (normalised) form.
    std::string serialize() const;
    // "host[:port]", as a Host header would carry it.
    std::string host_and_port() const;
    // The host as libcurl and certificate checks see it (no IPv6 brackets).
    std::string bare_host() const;
};

// The default port of a scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21), or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The scheme of `text` when it starts with one ("x:" with x a valid scheme
// name), lower-cased.
std::optional<std::string> leading_scheme(std::string_view text);

// http, https, ws, wss, ftp, file: the schemes browsers parse by their own
// rules (authority required, backslash as "/").
bool is_special_scheme(std::string_view scheme);

// An absolute URL, by the strict rules. The error text says what is wrong, in
// English.
std::expected<Url, std::string> parse_url(std::string_view text);

// A reference (absolute, "//host/p", "/p", "p", "?q", "#f", "../p") resolved
// against a base URL by RFC 3986 section 5.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);
std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference);

// An absolute URL with an authority ("scheme://host..."), read as a browser
// reads it: C0 controls and blanks at both ends dropped, tabs and line breaks
// dropped everywhere, for special schemes a backslash before the query read
// as "/" and "https:host" as "https://host", blanks, controls, non-ASCII bytes
// and the characters browsers escape percent-encoded in the path, query and
// fragment (upper-case hex), host lower-cased, the default port and an IPv6
// zone dropped, empty user and password dropped. Errors are the kUrl texts; a
// text without a scheme, or a non-special one without "//", gives
// kUrlRelativeWithoutBase.
std::expected<Url, std::string> parse_browser_url(std::string_view text);

// `reference` (a Location value, a page path) resolved against the absolute
// `base` by the same browser rules.
std::expected<Url, std::string> resolve_browser_url(std::string_view base, std::string_view reference);

// What a browser does to typed text before it parses it, for a caller that
// then reads it by the strict rules: surrounding blanks and controls dropped,
// tabs and line breaks dropped, and after "scheme://authority" the path, query
// and fragment percent-encoded as parse_browser_url does. The scheme and the
// authority are left as written, so a blank or a backslash there still fails
// a strict parse.
std::string browser_normalise(std::string_view text);

// The URL without its password (for texts shown to users); the text as given
// when it does not parse or has no password.
std::string without_password(std::string_view url);

// application/x-www-form-urlencoded serialisation of one name or value:
// ASCII letters, digits and "*-._" kept, a blank as "+", every other byte %XX.
std::string form_urlencode(std::string_view text);

// Decodes %XX escapes (and "+" as a blank when `plus_as_space`); a malformed
// escape is kept as written.
std::string decode_percent(std::string_view text, bool plus_as_space = false);

}  // namespace varn::util
