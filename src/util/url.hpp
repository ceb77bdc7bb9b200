#pragma once
// One URL parser for every place that decides something from an address: the
// command access check, the navigation filter, the cloud bridge, the login
// flow and opening outside links. Decisions compare parsed parts (scheme,
// host, port), never string prefixes, so "https://host@evil/" is a URL on the
// host "evil" and "https://host.evil/" is not the host "host".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varn::util {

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
    std::string path;  // "/" at least for a hierarchical URL, dot segments removed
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
};

// The default port of a scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21), or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// An absolute URL. The error text says what is wrong, in English.
std::expected<Url, std::string> parse_url(std::string_view text);

// A reference (absolute, "//host/p", "/p", "p", "?q", "#f", "../p") resolved
// against a base URL by RFC 3986 section 5.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);
std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// as upper-case %XX, so the result can stand as one query name or value.
std::string encode_query_component(std::string_view text);

// Decodes %XX escapes (and "+" as a blank when `plus_as_space`); a malformed
// escape is kept as written.
std::string decode_percent(std::string_view text, bool plus_as_space = false);

// The first value of the query parameter `name`, decoded; nothing when absent.
std::optional<std::string> query_parameter(const Url& url, std::string_view name);

}  // namespace varn::util
