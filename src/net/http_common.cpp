/*
 * Helpers that both HTTP clients share: error text, proxy settings read from the environment,
 * header checks, redirect hops, multipart part headers and the shared client's setup. `next_hop`
 * edits the caller's `Request` in place. A client sends the request, passes the status and headers
 * to `next_hop`, and sends the changed request again until it gets nothing or an error. No state
 * is kept between calls.
 */
#include "net/http_common.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace varn::net {

// `too_large` shares the decode text. The final return covers any value outside the listed cases.
std::string_view error_kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::builder:
            return "builder error";
        case ErrorKind::request:
            return "error sending request";
        case ErrorKind::redirect:
            return "error following redirect";
        case ErrorKind::body:
            return "request or response body error";
        case ErrorKind::decode:
        case ErrorKind::too_large:
            return "error decoding response body";
    }
    return "error sending request";
}

std::string HttpError::text() const {
    std::string out(error_kind_text(kind));
    // An empty url gives only the kind text, e.g. "error following redirect".
    if (!url.empty()) out += " for url (" + url + ")";
    return out;
}

ProxySettings ProxySettings::from_environment() {
    auto pick = [](const char* lower, const char* upper) {
        const char* v = std::getenv(lower);
        // The lowercase variable wins when it is set and non-empty. An empty lowercase value falls
        // back to the uppercase one, and if neither is set the result is "".
        if (!v || !*v) v = std::getenv(upper);
        return std::string(v ? v : "");
    };
    ProxySettings p;
    p.http = pick("http_proxy", "HTTP_PROXY");
    p.https = pick("https_proxy", "HTTPS_PROXY");
    p.all = pick("all_proxy", "ALL_PROXY");
    p.no_proxy = pick("no_proxy", "NO_PROXY");
    return p;
}

namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // `strchr` also matches the string's terminating NUL when c is 0, hence the explicit `c != 0`
    // test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_credential_header(std::string_view name) {
    std::string n = util::ascii_lower(name);
    return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

}  // namespace

// An empty string is never a token.
bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_safe_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Names are lowercased before comparing, so `lower_name` must already be lowercase or it never
// matches.
bool has_header(const Headers& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return util::ascii_lower(h.first) == lower_name; });
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::expected<util::Url, HttpError>> next_hop(Request& request, const util::Url& current, int hop,
                                                            int status, const Headers& headers) {
    if (request.redirects != RedirectPolicy::follow || !is_redirect(status)) return std::nullopt;
    // This is an exact match on "location", so the headers must arrive with lowercased names.
    auto location =
        std::find_if(headers.begin(), headers.end(), [](const Header& hd) { return hd.first == "location"; });
    if (location == headers.end()) return std::nullopt;
    // Errors carry the current URL with its password removed.
    const std::string url = current.serialize();
    auto next = util::resolve_browser_url(url, location->second);
    if (!next) return std::nullopt;
    // The hop limit is checked only after Location resolves. A missing or unresolvable Location
    // therefore ends the chain as a final response, not as an error.
    if (hop >= kMaxRedirects)
        return std::unexpected(
            HttpError{ErrorKind::redirect, util::without_password(url), false, "more than 8 redirects"});
    // A hop may lead off the service host, but never off TLS: a plain-http
    // target (the local WMS link, a LAN host) would see the request and could
    // answer in the service's name.
    if (next->scheme != "https")
        return std::unexpected(
            HttpError{ErrorKind::redirect, util::without_password(url), false, "redirect to a non-https URL"});
    // Authorization, Cookie and Proxy-Authorization are matched case-insensitively and dropped.
    // They stay dropped for every later hop, even if the chain returns to the first origin.
    if (next->origin() != current.origin()) {
        std::erase_if(request.headers, [](const Header& hd) { return is_credential_header(hd.first); });
    }
    // 307 and 308 keep the method, body and headers. For 301, 302 and 303, POST becomes GET and
    // HEAD stays HEAD, but body and form are cleared in every case.
    if (status == 301 || status == 302 || status == 303) {
        if (request.method != "HEAD" && request.method != "GET") request.method = "GET";
        request.body.reset();
        request.form.reset();
        std::erase_if(request.headers, [](const Header& hd) {
            std::string n = util::ascii_lower(hd.first);
            return n == "content-type" || n == "content-length" || n == "transfer-encoding";
        });
    }
    // The fragment is never sent, so it is cleared from the next URL.
    next->fragment.reset();
    return std::move(*next);
}

std::string escape_disposition(std::string_view s) {
    std::string out;
    // For example, a"b becomes a%22b; every other byte is copied unchanged.
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    return out;
}

std::string part_disposition(const FormPart& part) {
    std::string out = "Content-Disposition: form-data; name=\"" + escape_disposition(part.name) + "\"";
    // Only file parts get a filename. A plain part named f gives: Content-Disposition: form-data;
    // name="f".
    if (part.is_file) out += "; filename=\"" + escape_disposition(part.filename) + "\"";
    return out;
}

std::expected<std::shared_ptr<HttpClient>, std::string> build_shared_client() {
    HttpClientOptions options;
#ifdef _WIN32
    // Windows pins the certificate built into the program.
    options.trusted_cert_pem = std::string(config::service_cert_pem());
    const bool trusting = !options.trusted_cert_pem.empty();
#else
    options.trusted_cert_path = std::string(service_cert_path());
    const bool trusting = !options.trusted_cert_path.empty();
#endif
    // `trusted_host` is set only when a certificate is configured and the service origin parses.
    // Otherwise the options keep their defaults.
    if (trusting) {
        auto origin = util::parse_browser_url(service_origin());
        if (origin) options.trusted_host = origin->bare_host();
    }
    return HttpClient::create(std::move(options));
}

}  // namespace varn::net
