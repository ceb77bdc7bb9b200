/*
 * Holds the shared URL pieces: character classes, scheme detection, dot-segment removal, the
 * browser's pre-parse cleaning and escaping, the Url accessors and serialiser, and the strict and
 * browser entry points. parse_url screens the text for forbidden bytes, a scheme, "//" and a
 * backslash in the authority. It then either builds an opaque Url here or hands a hierarchical one
 * to parse_hierarchical. parse_browser_url cleans and escapes the text, then hands it to
 * parse_browser_hierarchical. resolve_url merges a reference into a base and re-parses the result
 * with parse_url, so resolved and written URLs meet the same checks.
 */
#include "util/url.hpp"
#include "util/text.hpp"
#include "util/url_detail.hpp"

#include <algorithm>

namespace varn::util {

namespace url_detail {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A scheme is an ASCII letter followed by letters, digits, "+", "-" or ".", up to the first ":".
// "mailto:x" gives "mailto", while "1a:x" and text with no ":" give nothing. The case is left as
// written.
std::optional<std::string_view> scheme_prefix(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < text.size() &&
           (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    return text.substr(0, i);
}

// Bytes above 0x7f are allowed; only blanks, C0 controls and DEL count.
bool has_forbidden_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// Removes "." and ".." segments by moving one segment at a time from in to out, with each ".."
// removing the last segment written. "/a/b/../c" gives "/a/c": "/a" and "/b" move, "/../" drops
// "/b", then "/c" moves. A ".." above the root is dropped, so "/../x" gives "/x".
std::string remove_dot_segments(std::string_view input) {
    std::string in(input);
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.erase(0, 3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "/..") {
            in = "/";
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            std::size_t start = in[0] == '/' ? 1 : 0;
            std::size_t next = in.find('/', start);
            if (next == std::string::npos) next = in.size();
            out.append(in, 0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// The fragment is cut first, so "a?b#c?d" leaves path "a", query "b" and fragment "c?d". Each part
// is present, possibly empty, exactly when its sign is.
std::string_view take_query_and_fragment(std::string_view rest, Url& url) {
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    return rest;
}

// ---- The browser's rules, before any system parses what they leave ----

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

// The double quote, the angle brackets, blanks, controls and non-ASCII bytes are escaped
// everywhere. The switch adds per-part characters, and "%" is never escaped.
bool needs_escape(unsigned char c, Component where) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') return true;
    switch (where) {
        case Component::path:
            return c == '`' || c == '{' || c == '}';
        case Component::query:
            return c == '\'';
        case Component::fragment:
            return c == '`';
    }
    return false;
}

void append_escaped(std::string& out, std::string_view text, Component where) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (needs_escape(c, where)) {
            out += '%';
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
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// In a special URL a backslash before the query counts as "/".
void backslashes_to_slashes(std::string& text, std::size_t from) {
    // A backslash after the first "?" or "#" is kept: "a\b?c\d" becomes "a/b?c\d".
    std::size_t end = text.find_first_of("?#", from);
    if (end == std::string::npos) end = text.size();
    for (std::size_t i = from; i < end; ++i)
        if (text[i] == '\\') text[i] = '/';
}

// Everything after "scheme:" is the path once the query and fragment are cut.
// "mailto:a@b?subject=x" gives path "a@b" and query "subject=x", and has_authority stays false.
std::expected<Url, std::string> parse_opaque(std::string_view text, std::string_view scheme) {
    Url url;
    url.scheme = ascii_lower(scheme);
    url.path = std::string(take_query_and_fragment(text.substr(scheme.size() + 1), url));
    return url;
}

}  // namespace url_detail

using namespace url_detail;

// This is keyed on the lower-case scheme a Url stores, so "HTTP" gives nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// An explicit port wins. "https" with no port gives 443, and an unknown scheme without a port
// gives nothing.
std::optional<std::uint16_t> Url::effective_port() const {
    if (port) return port;
    return default_port(scheme);
}

std::string Url::host_and_port() const {
    std::string out = host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::bare_host() const {
    // Brackets are stripped only when both are present: "[::1]" gives "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::optional<std::string> leading_scheme(std::string_view text) {
    auto scheme = scheme_prefix(text);
    if (!scheme) return std::nullopt;
    return ascii_lower(*scheme);
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string Url::origin() const {
    if (!has_authority) return {};
    return scheme + "://" + host_and_port();
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        // User info is written when either part exists: a password without a user gives ":p@", and
        // a user alone gives "u@".
        if (user || password) {
            out += user.value_or("");
            if (password) out += ":" + *password;
            out += "@";
        }
        out += host_and_port();
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    if (has_forbidden_byte(text)) return std::unexpected("URL contains a blank or control character");
    auto scheme = scheme_prefix(text);
    if (!scheme) return std::unexpected("URL has no scheme");
    std::string lower_scheme = ascii_lower(*scheme);
    // Special schemes must have "//". Any other scheme without it is opaque, as with "mailto:a@b".
    if (!text.substr(scheme->size() + 1).starts_with("//")) {
        if (is_special_scheme(lower_scheme)) return std::unexpected("URL has no authority after " + lower_scheme + ":");
        return parse_opaque(text, *scheme);
    }

    // Browsers read a backslash as a "/" in these URLs while libcurl keeps it
    // as part of the user info: "https://evil\@varn.example/" is on "evil" in a
    // web view. Refuse it in the authority rather than disagree.
    std::string_view after_slashes = text.substr(scheme->size() + 3);
    // Only the authority, up to the first "/", "?" or "#", is searched; a backslash later in the
    // path is left to libcurl.
    if (after_slashes.substr(0, after_slashes.find_first_of("/?#")).find('\\') != std::string_view::npos) {
        return std::unexpected("URL has a backslash in its authority");
    }

    return parse_hierarchical(text);
}

// Absolute and "//host" references are parsed on their own; any other reference is merged into a
// copy of the base. The fragment always comes from the reference.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
    if (has_forbidden_byte(reference)) return std::unexpected("URL contains a blank or control character");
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

    Url target = base;
    target.fragment = fragment;
    // With no path in the reference, the base path is kept. An opaque base can take "#f" or "?q"
    // this way, but a reference with a path gives an error instead.
    if (rest.empty()) {
        if (query) target.query = query;
        if (!base.has_authority && !query) return target;  // "#f" on an opaque URL
    } else {
        if (!base.has_authority)
            return std::unexpected("cannot resolve a relative reference against " + base.scheme + ":");
        std::string merged;
        if (rest.starts_with('/')) {
            merged = std::string(rest);
        } else {
            // If the base path has no "/", the reference is merged onto "/". Otherwise it replaces
            // the text after the base's last "/": "/a/b" and "c" give "/a/c".
            auto slash = base.path.rfind('/');
            merged =
                (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + std::string(rest);
        }
        target.path = remove_dot_segments(merged);
        if (target.path.empty() || target.path[0] != '/') target.path.insert(0, "/");
        target.query = query;
    }
    if (!target.has_authority) return target;
    // Hierarchical results are serialised and parsed again so the strict checks see the final
    // address.
    return parse_url(target.serialize());
}

std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto parsed = parse_url(base);
    if (!parsed) return parsed;
    return resolve_url(*parsed, reference);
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
        // Two hex digits of either case must follow "%", or else the "%" is copied as it is.
        // "a%2Fb" gives "a/b", and "100%" stays "100%".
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

std::expected<Url, std::string> parse_browser_url(std::string_view input) {
    std::string text = clean_input(input);
    auto scheme = leading_scheme(text);
    // A text without a scheme is refused here; resolve_browser_url is the path for references.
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
    std::string normal = *scheme + "://" + std::string(authority) +
                         (auth_end == std::string_view::npos ? std::string() : escape_tail(rest.substr(auth_end)));
    return parse_browser_hierarchical(normal);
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

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Each byte is tested on its own, so a UTF-8 character becomes one %XX per byte; "&" gives
    // "%26".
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
