// The HTTP client on Windows: WinHTTP behind the interface libcurl serves on
// Linux, keeping its rules (http_client.hpp): HTTP/1.1, our user agent, no
// content decoding, environment proxies, our own redirect loop, capped
// bodies, the connect time-out and the low-speed limit.
//
// Where WinHTTP has ways of its own they are turned off: it follows no
// redirects, keeps no cookies, answers no authentication challenges and
// decompresses nothing, so what reaches the caller is what the peer sent.
//
// Every step runs asynchronously and is waited for here, each wait bounded
// by the low-speed window (no progress for that long ends the transfer) and
// by what is left of a whole-request time-out; a step that runs out is
// cancelled by closing its request. Waiting ourselves rather than leaving it
// to WinHTTP's own time-outs keeps them where the system does not (Wine's
// WinHTTP waits for a silent peer without end). Whatever a cancelled step
// may still touch (its buffer, the check of the server's certificate) lives
// with the request until WinHTTP says its handle is gone.
#include "net/http_client.hpp"

#include "net/http_common.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/wide_text.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace varn::net {
namespace {

// Bytes handed to WinHTTP per write: a large body never goes in one piece.
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

class Internet {
public:
    Internet() = default;
    explicit Internet(HINTERNET h) : h_(h) {}
    Internet(Internet&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Internet& operator=(Internet&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() { reset(); }
    void reset() {
        if (h_) ::WinHttpCloseHandle(h_);
        h_ = nullptr;
    }
    // The handle was closed elsewhere: it must not be closed again.
    void forget() { h_ = nullptr; }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_ = nullptr;
};

bool server_certificate_is(HINTERNET request, const std::vector<unsigned char>& der) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
    const bool same =
        cert->cbCertEncoded == der.size() && std::memcmp(cert->pbCertEncoded, der.data(), der.size()) == 0;
    ::CertFreeCertificateContext(cert);
    return same;
}

// One request's side of WinHTTP's callbacks: the step it waits for, the
// buffer that step reads into or writes from, and the pinned certificate.
// Shared between the sending thread and the callback; the callback's share
// ends when WinHTTP closes the handle.
struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // the step under way has completed
    DWORD error = 0;    // its error, 0 for success
    DWORD bytes = 0;    // bytes read or written
    // The head has gone out: from then on the low-speed window counts, from
    // the latest sign of progress on.
    bool sent = false;
    std::chrono::steady_clock::time_point progress{};
    std::vector<char> buffer;
    std::optional<std::vector<unsigned char>> pinned;  // a copy: a late callback may outlive the client
    bool checked = false;                              // the server's certificate was compared before the head went out
    bool refused = false;                              // it was not the pinned one: the request was closed
};

// What a request's callback context holds: the callback's own share.
struct ExchangeRef {
    std::shared_ptr<Exchange> exchange;
};

void finish(Exchange& x, DWORD error, DWORD bytes) {
    std::lock_guard lock(x.mutex);
    x.done = true;
    x.error = error;
    x.bytes = bytes;
    x.changed.notify_all();
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context == 0) return;
    auto* ref = reinterpret_cast<ExchangeRef*>(context);
    Exchange& x = *ref->exchange;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
            // After the handshake, before the head is written: a server
            // showing any other certificate than the pinned one is refused
            // by closing the request here, which ends it before the head on
            // Windows (Wine's WinHTTP writes the head all the same; the body
            // never follows).
            if (x.pinned) {
                const bool same = server_certificate_is(handle, *x.pinned);
                {
                    std::lock_guard lock(x.mutex);
                    x.checked = true;
                    x.refused = !same;
                }
                if (!same) ::WinHttpCloseHandle(handle);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED: {
            std::lock_guard lock(x.mutex);
            x.sent = true;
            x.progress = std::chrono::steady_clock::now();
            x.changed.notify_all();
            break;
        }
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            finish(x, 0, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            finish(x, 0, info ? *static_cast<DWORD*>(info) : 0);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            finish(x, 0, length);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
            finish(x, result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete ref;
            break;
        default:
            break;
    }
}

// The DER bytes of every certificate in PEM text.
std::vector<std::vector<unsigned char>> pem_certificates(const std::string& pem) {
    std::vector<std::vector<unsigned char>> out;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
        const std::size_t end = pem.find(kEnd, at);
        if (end == std::string::npos) break;
        std::string body;
        for (std::size_t i = at + kBegin.size(); i < end; ++i)
            if (pem[i] != '\r' && pem[i] != '\n' && pem[i] != ' ' && pem[i] != '\t') body += pem[i];
        if (auto der = util::base64_decode(body)) out.emplace_back(der->begin(), der->end());
        at = end + kEnd.size();
    }
    return out;
}

// Whether NO_PROXY (libcurl's reading: a list of names, each matching itself
// and the names below it; "*" matches all) sends `host` direct.
bool bypasses_proxy(std::string_view no_proxy, const std::string& host) {
    std::size_t at = 0;
    while (at <= no_proxy.size()) {
        std::size_t end = no_proxy.find(',', at);
        if (end == std::string_view::npos) end = no_proxy.size();
        std::string_view entry = no_proxy.substr(at, end - at);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry == "*") return true;
        while (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        const std::string name = util::ascii_lower(entry);
        if (!name.empty() && (host == name || (host.size() > name.size() && host.ends_with(name) &&
                                               host[host.size() - name.size() - 1] == '.')))
            return true;
        at = end + 1;
    }
    return false;
}

// A proxy named in the environment as WinHTTP takes it: "host:port" (a
// scheme in front would be read as part of the name).
// WinHTTP speaks to plain-HTTP proxies only; a proxy of another kind cannot
// be used, and its requests fail rather than go direct.
std::expected<std::wstring, std::string> winhttp_proxy(const std::string& value) {
    const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
    auto url = util::parse_browser_url(text);
    if (!url) return std::unexpected("proxy " + util::without_password(value) + ": " + url.error());
    if (url->scheme != "http") return std::unexpected("proxy scheme " + url->scheme + " is not supported here");
    return util::to_wide(url->host + ":" + std::to_string(url->effective_port().value_or(80)));
}

using Clock = std::chrono::steady_clock;

// What is left of a whole-request time-out, in milliseconds WinHTTP takes
// (at least 1: zero means "no limit" to it).
DWORD left_ms(const std::optional<Clock::time_point>& deadline, std::chrono::milliseconds cap) {
    long long ms = cap.count();
    if (deadline) {
        ms = std::min<long long>(
            ms, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count());
    }
    return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7FFFFFFF));
}

bool past(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// The multipart/form-data body as pieces that point into the form, so a
// file part's bytes are sent from where they are, never copied into one
// buffer. The part headers are those libcurl writes for the same form.
struct FormBody {
    std::string content_type;
    std::vector<std::string> owned;  // the framing lines
    std::vector<std::string_view> pieces;
    std::size_t size = 0;
};

std::string random_boundary() {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device rd;
    std::string out(24, '-');
    for (int i = 0; i < 22; ++i) out += kAlphabet[rd() % (sizeof kAlphabet - 1)];
    return out;
}

FormBody form_body(const MultipartForm& form) {
    FormBody body;
    const std::string boundary = random_boundary();
    body.content_type = "multipart/form-data; boundary=" + boundary;
    body.owned.reserve(form.parts.size() + 1);
    for (const FormPart& part : form.parts) {
        std::string head = "--" + boundary + "\r\n" + part_disposition(part) + "\r\n";
        if (part.is_file && part.content_type) head += "Content-Type: " + *part.content_type + "\r\n";
        head += "\r\n";
        body.owned.push_back(std::move(head));
    }
    body.owned.push_back("--" + boundary + "--\r\n");
    static constexpr std::string_view kLineEnd = "\r\n";
    for (std::size_t i = 0; i < form.parts.size(); ++i) {
        body.pieces.push_back(body.owned[i]);
        body.pieces.push_back(form.parts[i].data);
        body.pieces.push_back(kLineEnd);
    }
    body.pieces.push_back(body.owned.back());
    for (std::string_view piece : body.pieces) body.size += piece.size();
    return body;
}

HttpError error(ErrorKind kind, const std::string& url, bool timed_out, std::string detail) {
    return HttpError{kind, url.empty() ? std::string() : util::without_password(url), timed_out, std::move(detail)};
}

std::string windows_detail(DWORD code) { return "WinHTTP error " + std::to_string(code); }

std::optional<std::uint64_t> content_length(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc{} && end == value.data() + value.size()) return n;
    }
    return std::nullopt;
}

// Header text crosses into WinHTTP as UTF-16 and back: it writes and reads
// the bytes of a header in its own encoding (UTF-8 under Wine), so a value in
// ASCII, which is all a service sends and all the cloud bridge passes on,
// travels exactly; a byte that is not UTF-8 comes back as U+FFFD, never as
// ASCII.
//
// The head of the final response: status line first, one header per line.
Headers response_headers(HINTERNET request) {
    Headers headers;
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return headers;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return headers;
    raw.resize(size / sizeof(wchar_t));
    const std::string text = util::from_wide(raw);
    std::size_t at = text.find("\r\n");  // past the status line
    while (at != std::string::npos && at + 2 < text.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = text.find("\r\n", start);
        const std::string_view line =
            std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace_back(util::ascii_lower(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    std::vector<std::vector<unsigned char>> pinned;  // DER; empty: system roots only

    // One WinHTTP session per way out: direct (""), or through one proxy.
    // A proxy is a session's setting (Wine's WinHTTP takes none per request).
    std::mutex mutex;
    std::map<std::wstring, Internet> sessions;

    // The session for `proxy`, opened on first use; null when it cannot be.
    HINTERNET session(const std::wstring& proxy) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(proxy);
        if (it != sessions.end()) return it->second.get();
        Internet opened(::WinHttpOpen(util::to_wide(options.user_agent).c_str(),
                                      proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                      proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS,
                                      WINHTTP_FLAG_ASYNC));
        if (!opened) return nullptr;
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        ::WinHttpSetOption(opened.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        return sessions.emplace(proxy, std::move(opened)).first->second.get();
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->options.trusted_host = util::ascii_lower(impl->options.trusted_host);
    std::string pem = impl->options.trusted_cert_pem;
    if (pem.empty() && !impl->options.trusted_cert_path.empty()) {
        const std::wstring path = util::to_wide(impl->options.trusted_cert_path);
        HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return std::unexpected("cannot read the trusted certificate " + impl->options.trusted_cert_path);
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0 && pem.size() < (1u << 20))
            pem.append(buffer, got);
        ::CloseHandle(f);
    }
    if (!pem.empty()) {
        impl->pinned = pem_certificates(pem);
        if (impl->pinned.empty()) return std::unexpected(std::string("no certificate in the trusted PEM text"));
    }
    if (!impl->session(L""))
        return std::unexpected("cannot set up WinHTTP: " + util::windows_error_text(::GetLastError()));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

struct Limits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds window;
    std::optional<Clock::time_point> deadline;
};

// One request on the wire: its handle and the exchange its callback shares.
class Call {
public:
    Call(Internet handle, std::shared_ptr<Exchange> exchange) : handle_(std::move(handle)), x_(std::move(exchange)) {}
    HINTERNET get() const { return handle_.get(); }
    Exchange& exchange() { return *x_; }

    // Starts a step (`start` answers what the call returned) and waits for
    // it: its error (0 on success), or ERROR_WINHTTP_TIMEOUT once the step
    // has been cancelled. Until the head has gone out the connect time-out
    // bounds the wait; after that no progress for the low-speed window ends
    // it (WinHTTP may read the reply's head within the send step); and never
    // past the whole request's deadline.
    template <typename Start>
    DWORD step(Start start, const Limits& limits) {
        {
            std::lock_guard lock(x_->mutex);
            x_->done = false;
            x_->error = 0;
            x_->bytes = 0;
            x_->progress = Clock::now();
        }
        if (!start()) return ::GetLastError();
        std::unique_lock lock(x_->mutex);
        for (;;) {
            if (x_->done) return x_->error;
            auto until = x_->progress + (x_->sent ? limits.window : limits.connect);
            if (limits.deadline) until = std::min(until, *limits.deadline);
            if (Clock::now() >= until) break;
            x_->changed.wait_until(lock, until);
        }
        lock.unlock();
        cancel();
        return ERROR_WINHTTP_TIMEOUT;
    }

    // Closing the handle cancels what is under way; the exchange stays with
    // the callback until WinHTTP is done with it.
    void cancel() { handle_.reset(); }
    // The pin check closed the handle already.
    void closed_elsewhere() { handle_.forget(); }

private:
    Internet handle_;
    std::shared_ptr<Exchange> x_;
};

}  // namespace

HttpResult HttpClient::send(Request request) const {
    const Impl& impl = *impl_;
    const HttpClientOptions& opt = impl.options;

    auto first = util::parse_browser_url(request.url);
    if (!first || (first->scheme != "http" && first->scheme != "https"))
        return std::unexpected(
            error(ErrorKind::builder, request.url, false, first ? "scheme not supported" : first.error()));
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_safe_header_value(value))
            return std::unexpected(error(ErrorKind::builder, request.url, false, "bad header"));
    }

    std::optional<Clock::time_point> deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;
    const auto connect_timeout = request.connect_timeout.value_or(opt.connect_timeout);
    const auto window = request.low_speed_window.value_or(opt.low_speed_window);

    util::Url parts = *first;
    std::string url = parts.serialize();
    for (int hop = 0;; ++hop) {
        const bool secure = parts.scheme == "https";
        const auto send_failure = [&](DWORD code, std::string detail = {}) {
            const bool timed_out = code == ERROR_WINHTTP_TIMEOUT || past(deadline);
            return std::unexpected(
                error(ErrorKind::request, url, timed_out, detail.empty() ? windows_detail(code) : std::move(detail)));
        };
        if (past(deadline)) return send_failure(ERROR_WINHTTP_TIMEOUT);

        // Proxies as libcurl reads them from the environment.
        std::wstring proxy_name;
        if (request.use_proxy) {
            const std::string& proxy = secure ? (!opt.proxies.https.empty() ? opt.proxies.https : opt.proxies.all)
                                              : (!opt.proxies.http.empty() ? opt.proxies.http : opt.proxies.all);
            if (!proxy.empty() && !bypasses_proxy(opt.proxies.no_proxy, parts.bare_host())) {
                auto name = winhttp_proxy(proxy);
                if (!name) return send_failure(ERROR_WINHTTP_INVALID_URL, name.error());
                proxy_name = std::move(*name);
            }
        }
        const HINTERNET session = impl_->session(proxy_name);
        if (!session) return send_failure(::GetLastError());

        Internet connection(
            ::WinHttpConnect(session, util::to_wide(parts.bare_host()).c_str(),
                             static_cast<INTERNET_PORT>(parts.effective_port().value_or(secure ? 443 : 80)), 0));
        if (!connection) return send_failure(::GetLastError());
        std::string target = parts.path;
        if (parts.query) target += "?" + *parts.query;
        Internet opened(::WinHttpOpenRequest(
            connection.get(), util::to_wide(request.method).c_str(), util::to_wide(target).c_str(), nullptr,
            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
            (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
        if (!opened) return send_failure(::GetLastError());
        const HINTERNET h = opened.get();

        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
        ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

        // The system's own time-outs as well, where it keeps them.
        const DWORD connect_ms = left_ms(deadline, connect_timeout);
        const DWORD io_ms = left_ms(deadline, window);
        ::WinHttpSetTimeouts(h, static_cast<int>(connect_ms), static_cast<int>(connect_ms), static_cast<int>(io_ms),
                             static_cast<int>(io_ms));

        auto exchange = std::make_shared<Exchange>();
        // The trusted host of a test build: its own certificate, pinned. Its
        // root is unknown to the system, and the pinned bytes say who the
        // server is better than its names do (Wine matches no IP address
        // against a certificate's address entries): those two checks give
        // way to the pin; the dates are still checked.
        const bool pinning = secure && !impl.pinned.empty() && parts.bare_host() == opt.trusted_host;
        if (pinning) {
            exchange->pinned = impl.pinned.front();
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
            if (!::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
                return send_failure(::GetLastError());
        }
        if (::WinHttpSetStatusCallback(h, &on_status,
                                       WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                           WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE | WINHTTP_CALLBACK_FLAG_HANDLES,
                                       0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return send_failure(::GetLastError());
        // The callback's share, released when WinHTTP closes the handle.
        auto* ref = new ExchangeRef{exchange};
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
        if (!::WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            delete ref;
            return send_failure(::GetLastError());
        }
        Call call(std::move(opened), exchange);
        const Limits limits{std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout),
                            std::chrono::duration_cast<std::chrono::milliseconds>(window), deadline};

        // The head: the caller's headers as they are, "Accept: */*" unless it
        // set one, credentials of the URL as libcurl sends them, and the
        // form's own type.
        std::optional<FormBody> form;
        if (request.form) form = form_body(*request.form);
        std::string head;
        for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
        if (!has_header(request.headers, "accept")) head += "Accept: */*\r\n";
        if (parts.user && !has_header(request.headers, "authorization")) {
            const std::string credentials =
                util::decode_percent(*parts.user) + ":" + util::decode_percent(parts.password.value_or(""));
            head += "Authorization: Basic " + util::base64_encode(credentials) + "\r\n";
        }
        if (form) head += "Content-Type: " + form->content_type + "\r\n";
        // An empty body is said to be one; no body says nothing (but WinHTTP
        // writes a length into every POST and PUT itself).
        if (!form && request.body && request.body->empty()) head += "Content-Length: 0\r\n";
        const std::wstring wide_head = util::to_wide(head);
        if (!wide_head.empty() &&
            !::WinHttpAddRequestHeaders(h, wide_head.c_str(), static_cast<DWORD>(wide_head.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD))
            return std::unexpected(error(ErrorKind::builder, url, false, windows_detail(::GetLastError())));

        // The body, sent piece by piece.
        std::vector<std::string_view> pieces;
        std::size_t total = 0;
        if (form) {
            pieces = form->pieces;
            total = form->size;
        } else if (request.body) {
            pieces.push_back(*request.body);
            total = request.body->size();
        }
        if (total > 0xFFFFFFFFu) return std::unexpected(error(ErrorKind::builder, url, false, "body too large"));

        DWORD code = call.step(
            [&] {
                return ::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                            static_cast<DWORD>(total), context);
            },
            limits);
        {
            std::lock_guard lock(call.exchange().mutex);
            if (call.exchange().refused) {
                call.closed_elsewhere();
                return send_failure(ERROR_WINHTTP_SECURE_FAILURE, "the server's certificate is not the trusted one");
            }
            if (code == 0 && pinning && !call.exchange().checked)
                return send_failure(ERROR_WINHTTP_SECURE_FAILURE, "the server's certificate was not checked");
        }
        if (code != 0) return send_failure(code);
        for (std::string_view piece : pieces) {
            while (!piece.empty()) {
                if (past(deadline)) return send_failure(ERROR_WINHTTP_TIMEOUT);
                // Written from the exchange's own copy: a write cancelled by a
                // time-out may still read it after this call has returned.
                const std::size_t want = std::min(piece.size(), kWriteChunk);
                call.exchange().buffer.assign(piece.data(), piece.data() + want);
                code = call.step(
                    [&] {
                        return ::WinHttpWriteData(h, call.exchange().buffer.data(), static_cast<DWORD>(want), nullptr);
                    },
                    limits);
                if (code != 0) return send_failure(code);
                const DWORD written = call.exchange().bytes;
                if (written == 0) return send_failure(ERROR_WINHTTP_CONNECTION_ERROR, "the body could not be written");
                piece.remove_prefix(std::min<std::size_t>(written, piece.size()));
            }
        }

        code = call.step([&] { return ::WinHttpReceiveResponse(h, nullptr); }, limits);
        if (code != 0) return send_failure(code);
        if (pinning && !server_certificate_is(h, *exchange->pinned))
            return send_failure(ERROR_WINHTTP_SECURE_FAILURE, "the server's certificate is not the trusted one");

        DWORD status = 0;
        DWORD status_size = sizeof status;
        if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
            return send_failure(::GetLastError());
        Headers headers = response_headers(h);

        auto next = next_hop(request, parts, hop, static_cast<int>(status), headers);
        if (next) {
            if (!*next) return std::unexpected(std::move(next->error()));
            parts = std::move(**next);
            url = parts.serialize();
            continue;
        }

        // The body, to its end and never past the cap.
        const std::size_t cap = request.max_response_bytes.value_or(SIZE_MAX);
        std::string body;
        const auto declared = content_length(headers);
        if (declared && *declared > 0)
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({*declared, cap, std::uint64_t{1} << 30})));
        const bool no_body = request.method == "HEAD" || status == 204 || status == 304;
        if (!no_body) {
            call.exchange().buffer.resize(kReadChunk);
            for (;;) {
                if (past(deadline)) return std::unexpected(error(ErrorKind::decode, "", true, "time-out"));
                code = call.step(
                    [&] {
                        return ::WinHttpReadData(h, call.exchange().buffer.data(),
                                                 static_cast<DWORD>(call.exchange().buffer.size()), nullptr);
                    },
                    limits);
                if (code != 0)
                    return std::unexpected(error(ErrorKind::decode, "", code == ERROR_WINHTTP_TIMEOUT || past(deadline),
                                                 windows_detail(code)));
                const DWORD got = call.exchange().bytes;
                if (got == 0) break;
                if (got > cap - body.size())
                    return std::unexpected(error(ErrorKind::too_large, "", false, "response body over the cap"));
                body.append(call.exchange().buffer.data(), got);
            }
            // A connection that ends before the declared length is a body
            // cut short, not a shorter body.
            if (declared && body.size() < *declared)
                return std::unexpected(error(ErrorKind::decode, "", false, "the body ended early"));
        }

        Response response;
        response.status = static_cast<int>(status);
        response.headers = std::move(headers);
        response.body = std::move(body);
        response.url = url;
        return response;
    }
}

}  // namespace varn::net
