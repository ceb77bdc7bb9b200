/*
 * Parses absolute URLs and resolves references with libcurl's URL API after reshaping the text as
 * browsers do: clean_input trims it and drops tabs and line breaks, backslashes become slashes in
 * special URLs, the slashes after the scheme are normalised, and escape_tail percent-encodes path,
 * query and fragment. parts_of then reads the handle back into a UrlParts, and parser_text turns
 * libcurl's error codes into the header's fixed texts.
 */
#include "net/url_parts.hpp"

#include <curl/curl.h>

#include <memory>

namespace varn::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Copies the part out of libcurl's buffer and frees it with curl_free; any error code, including
// the one for an absent part, gives nullopt.
std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// Maps libcurl's codes to the page-visible texts; any code not listed becomes "invalid domain
// character".
std::string parser_text(CURLUcode rc) {
    switch (rc) {
    case CURLUE_BAD_PORT_NUMBER: return std::string(kUrlInvalidPort);
    case CURLUE_BAD_IPV6: return std::string(kUrlInvalidIpv6);
    case CURLUE_NO_HOST: return std::string(kUrlEmptyHost);
    case CURLUE_BAD_SCHEME: return std::string(kUrlRelativeWithoutBase);
    default: return std::string(kUrlInvalidDomainCharacter);
    }
}

bool has_control_or_blank(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

std::expected<UrlParts, std::string> parts_of(CURLU* u) {
    UrlParts p;
    p.scheme = lower_ascii(get_part(u, CURLUPART_SCHEME).value_or(""));
    p.user = get_part(u, CURLUPART_USER).value_or("");
    p.password = get_part(u, CURLUPART_PASSWORD).value_or("");
    p.host = lower_ascii(get_part(u, CURLUPART_HOST).value_or(""));
    if (p.host.empty()) return std::unexpected(std::string(kUrlEmptyHost));
    if (auto zone = get_part(u, CURLUPART_ZONEID)) (void)zone;  // zone ids are not ours to keep
    p.port = get_part(u, CURLUPART_PORT).value_or("");
    if (!p.port.empty()) {
        unsigned long n = 0;
        // Digits only; the bound is checked after each digit, so a long run like "99999999999"
        // stops at 99999 without overflowing n.
        for (char c : p.port) {
            if (c < '0' || c > '9') return std::unexpected(std::string(kUrlInvalidPort));
            n = n * 10 + static_cast<unsigned long>(c - '0');
            if (n > 65535) return std::unexpected(std::string(kUrlInvalidPort));
        }
        // Rewriting from n drops leading zeros: "0080" becomes "80", which for http then matches
        // the default and is cleared, so serialize and origin print no port.
        p.port = std::to_string(n);
        if ((p.scheme == "https" && n == 443) || (p.scheme == "http" && n == 80)) p.port.clear();
    }
    p.path = get_part(u, CURLUPART_PATH).value_or("/");
    if (p.path.empty()) p.path = "/";
    p.query = get_part(u, CURLUPART_QUERY);
    p.fragment = get_part(u, CURLUPART_FRAGMENT);
    return p;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// Percent-encoding as browsers apply it to the path, query and fragment of a
// special URL (upper-case hex; existing escapes kept), so that libcurl, which
// would otherwise refuse a blank or write "+" for it, sees the same address a
// browser would send.
enum class Component { path, query, fragment };

// '%' is never escaped, so an existing escape like "%41" passes through as is; every byte of 0x7f
// and above, including each byte of a UTF-8 sequence, is escaped.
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
    // Splits at the first "#", then at the first "?" before it, so a "?" inside the fragment stays
    // fragment text: "a b?x'y#z`?" gives "a%20b?x%27y#z%60?".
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
    // Trimming covers every byte up to 0x20; inside, only tab, CR and LF are removed and blanks
    // stay for escape_tail: "\t a\nb c \r" becomes "ab c".
    std::string out;
    out.reserve(text.size());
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

// Writes "user@" or "user:password@" only when one of them is set, so a password alone gives
// ":password@"; the parts are joined as stored, with no escaping here.
std::string UrlParts::serialize() const {
    std::string out = scheme + "://";
    if (!user.empty() || !password.empty()) {
        out += user;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string UrlParts::origin() const {
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string UrlParts::bare_host() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Needs a letter first, then letters, digits, "+", "-" or "." up to a colon: "Mailto:x" gives
// "mailto", while "/a:b", "a b:c" and "abc" without a colon give nullopt.
std::optional<std::string> leading_scheme(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return lower_ascii(std::string(text.substr(0, i)));
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::expected<UrlParts, std::string> parse_absolute_url(std::string_view input) {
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
    // The scheme is written from the lower-cased name, the authority unescaped, and only the tail
    // after it is percent-encoded.
    std::string normal = *scheme + "://" + std::string(authority) +
                         (auth_end == std::string_view::npos ? std::string() : escape_tail(rest.substr(auth_end)));
    UrlHandle u(curl_url());
    if (!u) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, normal.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(parser_text(rc));
    return parts_of(u.get());
}

// An input with its own scheme is parsed alone and the base is ignored; otherwise the base is set
// first and the escaped reference set on the same handle, which libcurl resolves against the URL
// it already holds.
std::expected<UrlParts, std::string> resolve_reference(std::string_view base, std::string_view input) {
    if (leading_scheme(input)) return parse_absolute_url(input);
    std::string reference = clean_input(input);
    backslashes_to_slashes(reference, 0);
    UrlHandle u(curl_url());
    if (!u) return std::unexpected(std::string(kUrlInvalidDomainCharacter));
    std::string b(base);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(parser_text(rc));
    std::string r = escape_tail(reference);
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(parser_text(rc));
    return parts_of(u.get());
}

// Returns the input untouched when it does not parse or has no password; otherwise the
// reserialised parts, so the result is also normalised, e.g. lower-case host and no default port.
std::string without_password(std::string_view url) {
    auto parsed = parse_absolute_url(url);
    if (!parsed || parsed->password.empty()) return std::string(url);
    parsed->password.clear();
    return parsed->serialize();
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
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

}  // namespace varn::net
