#include "util/url.hpp"
#include "util/text.hpp"
#include "util/url_detail.hpp"

#include <algorithm>

namespace varn::util {

namespace url_detail {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string_view> scheme_prefix(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    return text.substr(0, i);
}

bool has_forbidden_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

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

std::expected<Url, std::string> parse_opaque(std::string_view text, std::string_view scheme) {
    Url url;
    url.scheme = ascii_lower(scheme);
    url.path = std::string(take_query_and_fragment(text.substr(scheme.size() + 1), url));
    return url;
}

}  // namespace url_detail

using namespace url_detail;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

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
    if (!text.substr(scheme->size() + 1).starts_with("//")) {
        if (is_special_scheme(lower_scheme)) return std::unexpected("URL has no authority after " + lower_scheme + ":");
        return parse_opaque(text, *scheme);
    }

    // Browsers read a backslash as a "/" in these URLs while libcurl keeps it
    // as part of the user info: "https://evil\@varn.example/" is on "evil" in a
    // web view. Refuse it in the authority rather than disagree.
    std::string_view after_slashes = text.substr(scheme->size() + 3);
    if (after_slashes.substr(0, after_slashes.find_first_of("/?#")).find('\\') != std::string_view::npos) {
        return std::unexpected("URL has a backslash in its authority");
    }

    return parse_hierarchical(text);
}

}  // namespace varn::util
