#pragma once
// The program's one HTTP client (libcurl underneath on Linux, WinHTTP on
// Windows, both behind this interface). Built once at start-up
// and shared by every thread: `send` may be called from any number of threads
// at once; all calls share one connection pool.
//
// What it does on every request:
//  - HTTP/1.1 only, user agent "VARN-Desktop/0.2", "Accept: */*" unless the
//    caller sets one; no Accept-Encoding and no content decoding, so the body
//    is the bytes the peer sent;
//  - proxies from the environment, read once when the client is built
//    (http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY,
//    no_proxy/NO_PROXY, lower case first); a request may turn proxies off;
//  - server certificates checked against the system's roots, plus one extra
//    certificate trusted for one host only (the service host of test builds);
//  - no overall time-out, but a connection time-out and a low-speed limit,
//    so a peer that goes silent cannot hold a thread for ever; a request may
//    set a whole-request time-out of its own;
//  - redirects followed by our own loop (at most 8 hops, https targets only,
//    301/302/303 turn into a GET without body except for HEAD, 307/308 keep
//    method and body, credentials dropped when the origin changes);
//  - the response body capped while it is read: nothing past the cap is kept.
#include "config/service_origin.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn::net {

inline constexpr std::string_view kUserAgent = "VARN-Desktop/0.2";
inline constexpr int kMaxRedirects = 8;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
// Fewer than kLowSpeedBytes bytes per second for this long ends a transfer.
inline constexpr std::chrono::seconds kDefaultLowSpeedWindow{120};
inline constexpr long kLowSpeedBytes = 1;

// Header name and value. Response header names are lower case; request
// header names are sent as given.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// One part of a multipart/form-data body. File bytes are moved in and sent
// straight from this buffer.
struct FormPart {
    std::string name;
    std::string data;  // text value, or the file bytes
    bool is_file = false;
    std::string filename;                     // file parts only
    std::optional<std::string> content_type;  // file parts only; already checked
};

struct MultipartForm {
    std::vector<FormPart> parts;
};

enum class RedirectPolicy {
    follow,  // our loop: at most kMaxRedirects hops, https targets only
    none,    // a 3xx is the final response
};

struct Request {
    std::string method = "GET";  // sent exactly as written
    std::string url;             // absolute
    Headers headers;             // sent in order; names must be tokens, values free of CR/LF/NUL
    // No body (nullopt) and an empty body differ: the latter sends
    // "Content-Length: 0". Ignored when `form` is set.
    std::optional<std::string> body;
    std::optional<MultipartForm> form;
    // A body longer than this ends the request with ErrorKind::too_large.
    std::optional<std::size_t> max_response_bytes;
    RedirectPolicy redirects = RedirectPolicy::follow;
    bool use_proxy = true;
    // Whole exchange, up to the end of the body; none by default.
    std::optional<std::chrono::milliseconds> timeout;
    // Overrides of the client's defaults.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> low_speed_window;
};

struct Response {
    int status = 0;
    Headers headers;  // lower-case names, every line in order of arrival
    std::string body;
    std::string url;  // the URL that gave this (final) response
};

enum class ErrorKind {
    builder,    // "builder error": the request could not be built (bad URL, bad header)
    request,    // "error sending request": before the final head (connect, TLS, proxy, time-out)
    redirect,   // "error following redirect": too many hops, or a hop to a non-https URL
    body,       // "request or response body error": reading the request body failed
    decode,     // "error decoding response body": the body could not be read to its end
    too_large,  // the body passed Request::max_response_bytes; text as decode
};

struct HttpError {
    ErrorKind kind = ErrorKind::request;
    // The URL the failure concerns; empty for body failures. Passwords are
    // removed before it is stored here.
    std::string url;
    bool timed_out = false;
    // libcurl's own words, for logs; never part of text().
    std::string detail;

    // The kind's text, then " for url (URL)" when `url` is not empty.
    std::string text() const;
};

std::string_view error_kind_text(ErrorKind kind);

using HttpResult = std::expected<Response, HttpError>;

// Proxy settings, as read from the environment (empty = not set).
struct ProxySettings {
    std::string http;
    std::string https;
    std::string all;
    std::string no_proxy;

    static ProxySettings from_environment();
};

struct HttpClientOptions {
    std::string user_agent{kUserAgent};
    ProxySettings proxies = ProxySettings::from_environment();
    // A PEM file whose certificates are trusted for `trusted_host` only (the
    // host as a URL parser writes it: lower case, IPv6 without brackets).
    // Empty: only the system roots. `trusted_cert_pem`, the PEM text itself,
    // takes the place of the file when it is set.
    //
    // Linux adds the certificates to the roots of that host's connections.
    // Windows pins them: WinHTTP takes no roots of a caller's choosing, so on
    // a connection to `trusted_host` the unknown-root and name checks give
    // way to the pin: the server's certificate must be the first of these
    // byte for byte before the request is sent. Its dates are still checked,
    // and other hosts are checked against the system's roots alone.
    std::string trusted_cert_path;
    std::string trusted_cert_pem;
    std::string trusted_host;
    std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
    std::chrono::milliseconds low_speed_window = kDefaultLowSpeedWindow;
};

class HttpClient {
public:
    // Fails (with a message) when libcurl cannot be set up or the trusted
    // certificate file cannot be read.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request (following redirects by the request's policy) and
    // reads the final response to its end.
    HttpResult send(Request request) const;

    const HttpClientOptions& options() const;

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process's service origin and the certificate trusted for its host.
using config::service_cert_path;
using config::service_origin;

// The client of the program, built from those two settings and the
// environment's proxies.
std::expected<std::shared_ptr<HttpClient>, std::string> build_shared_client();

}  // namespace varn::net
