/*
 * The Linux client. Each `send` uses one libcurl easy handle for all of its hops. For each hop it
 * resets the handle, sets every option from the request and the client's defaults, and collects
 * status, headers and body into a `Transfer` through `on_header` and `on_body`. `next_hop` then
 * either ends the exchange, fails it, or names the next URL. All handles share libcurl's
 * connection and DNS caches through one share object that `Impl` owns and locks with one mutex per
 * kind of shared data. The trusted certificates are parsed once in `create` and added only to
 * connections to the trusted host.
 */
#include "net/http_client.hpp"
#include "net/http_common.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace varn::net {

namespace {

// `call_once` runs libcurl's process-wide set-up exactly once, even when several threads create
// clients at the same time.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let `unique_ptr` free the libcurl objects on every return path of `send`,
// including the early error returns inside the hop loop.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What one hop collects from libcurl's callbacks.
struct Transfer {
    int status = 0;
    Headers headers;
    // `send` uses this flag to tell a failure while reading the body (decode) from one before the
    // head arrived (request).
    bool final_head = false;  // the head of a non-1xx response has ended
    std::string body;
    // SIZE_MAX means no cap.
    std::size_t cap = SIZE_MAX;
    bool over_cap = false;
};

// libcurl hands each header line with its line ending, so CR and LF are trimmed at the back along
// with spaces and tabs.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Called once per head line, including each status line and the blank line that ends a head.
// Returning `n` tells libcurl the line was consumed; any other value would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response head (an interim 1xx, or the next one): start over.
        t->headers.clear();
        t->final_head = false;
        std::size_t sp = line.find(' ');
        // The status is the three characters after the first space. "HTTP/1.1 204 No Content"
        // gives 204, and a line with no space gives 0.
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // A 1xx head such as 100 Continue ends here too, but it is not final, so `final_head`
        // stays false until the real response's head ends.
        if (t->status >= 200) {
            t->final_head = true;
            // Reserve once for a declared length, so a large body is not
            // copied while the string grows.
            for (const auto& [name, value] : t->headers) {
                if (name != "content-length") continue;
                char* end = nullptr;
                unsigned long long len = std::strtoull(value.c_str(), &end, 10);
                // Only a fully numeric, positive length reserves. The reservation is bounded by
                // the cap and by 1 GiB, so "Content-Length: 5000000000" with a 10 MB cap reserves
                // 10 MB.
                if (end && *end == '\0' && len > 0) {
                    std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(len, t->cap));
                    t->body.reserve(std::min<std::size_t>(want, std::size_t{1} << 30));
                }
            }
        }
        return n;
    }
    std::size_t colon = line.find(':');
    // Lines without a colon are dropped.
    if (colon == std::string_view::npos) return n;  // obsolete line folding and other oddities
    // Names are lower-cased and values trimmed. Repeated headers are all kept, in arrival order.
    t->headers.emplace_back(util::ascii_lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Written as `n > cap - size` rather than `size + n > cap` so that SIZE_MAX cannot overflow.
    // With cap 100, 90 bytes held and a 20-byte chunk, 20 > 10 stops the transfer.
    if (n > t->cap - t->body.size()) {
        t->over_cap = true;
        // Returning 0 makes libcurl fail the transfer with a write error. `send` reports it as
        // too_large because it checks `over_cap` before the return code.
        return 0;  // stop reading: nothing past the cap is kept
    }
    t->body.append(data, n);
    return n;
}

// A file part's bytes, read by libcurl straight from our buffer.
struct PartCursor {
    const std::string* data = nullptr;
    std::size_t pos = 0;
};

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* c = static_cast<PartCursor*>(arg);
    // At most the bytes left are copied. A return of 0 at the end of the buffer ends the part.
    std::size_t n = std::min(size * count, c->data->size() - c->pos);
    std::memcpy(buffer, c->data->data() + c->pos, n);
    c->pos += n;
    return n;
}

// Only absolute seeks inside the buffer succeed. A failed rewind shows up as
// CURLE_SEND_FAIL_REWIND, which `send` reports as a body error.
int seek_part(void* arg, curl_off_t offset, int origin) {
    auto* c = static_cast<PartCursor*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > c->data->size())
        return CURL_SEEKFUNC_FAIL;
    c->pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this for a connection's SSL context. Each extra certificate goes into that
// context's store, next to the system roots.
CURLcode add_trusted_certs(CURL*, void* ssl_ctx, void* user) {
    auto* certs = static_cast<std::vector<X509*>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : *certs) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
}

}  // namespace

// Every handle's share callbacks receive a pointer to this object, so it must outlive every
// transfer that uses `share`. Its destructor frees the share and the parsed certificates, also on
// the error returns of `create`.
struct HttpClient::Impl {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    // The mutexes are indexed by `curl_lock_data`, so there is one for each value below
    // CURL_LOCK_DATA_LAST. Shared and exclusive access both take the same mutex.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::vector<X509*> trusted_certs;

    ~Impl() {
        if (share) curl_share_cleanup(share);
        for (X509* c : trusted_certs) X509_free(c);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    // https URLs use the https proxy, falling back to all_proxy; other URLs use the http proxy,
    // falling back the same way. An empty string handed to libcurl turns proxies off, environment
    // ones included. NO_PROXY is applied separately by libcurl.
    std::string proxy_for(const util::Url& url, const Request& request) const {
        if (!request.use_proxy) return "";
        const ProxySettings& p = options.proxies;
        if (url.scheme == "https") return !p.https.empty() ? p.https : p.all;
        return !p.http.empty() ? p.http : p.all;
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // Lower-cased so that it compares equal to `bare_host()` of a parsed URL.
    impl->options.trusted_host = util::ascii_lower(impl->options.trusted_host);
    // PEM text takes the place of the path. Either source that yields no certificate makes
    // `create` fail.
    if (!impl->options.trusted_cert_pem.empty()) {
        const std::string& pem = impl->options.trusted_cert_pem;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) return std::unexpected(std::string("cannot read the trusted certificate"));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl->trusted_certs.push_back(cert);
        BIO_free(bio);
        if (impl->trusted_certs.empty()) return std::unexpected(std::string("no certificate in the trusted PEM text"));
    } else if (!impl->options.trusted_cert_path.empty()) {
        FILE* f = std::fopen(impl->options.trusted_cert_path.c_str(), "rb");
        if (!f) return std::unexpected("cannot read the trusted certificate " + impl->options.trusted_cert_path);
        while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) impl->trusted_certs.push_back(cert);
        std::fclose(f);
        if (impl->trusted_certs.empty()) return std::unexpected("no certificate in " + impl->options.trusted_cert_path);
    }
    impl->share = curl_share_init();
    if (!impl->share) return std::unexpected(std::string("cannot set up libcurl"));
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    // Sharing the connection and DNS caches lets all threads reuse each other's connections; this
    // is the client's connection pool.
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpResult HttpClient::send(Request request) const {
    const Impl& impl = *impl_;
    const HttpClientOptions& opt = impl.options;

    // A URL that does not parse, or whose scheme is neither http nor https, is a builder error.
    // The URL is stored without its password.
    auto first = util::parse_browser_url(request.url);
    if (!first || (first->scheme != "http" && first->scheme != "https"))
        return std::unexpected(HttpError{ErrorKind::builder, util::without_password(request.url), false,
                                         first ? "scheme not supported" : first.error()});
    // Headers are checked before any handle is made, so a bad header never reaches the wire.
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_safe_header_value(value))
            return std::unexpected(
                HttpError{ErrorKind::builder, util::without_password(request.url), false, "bad header"});
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError{ErrorKind::builder, "", false, "curl_easy_init failed"});
    CURL* h = easy.get();

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    // The deadline is fixed once, so every redirect hop draws on the same budget.
    if (request.timeout) deadline = Clock::now() + *request.timeout;

    std::string url = first->serialize();
    util::Url parts = *first;
    for (int hop = 0;; ++hop) {
        // The reset clears every option from the previous hop, so each hop sets all of them again.
        curl_easy_reset(h);
        Transfer t;
        if (request.max_response_bytes) t.cap = *request.max_response_bytes;
        char error_buffer[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
        // Needed for use from many threads: without it libcurl may use signals for its time-outs.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects go through `next_hop`, not through libcurl.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
        auto connect_timeout = request.connect_timeout.value_or(opt.connect_timeout);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
        auto window = request.low_speed_window.value_or(opt.low_speed_window);
        // The window is rounded up to whole seconds, with a minimum of 1: 1500 ms gives 2 s, and 0
        // ms gives 1 s.
        long window_s = std::max<long>(1, static_cast<long>((window.count() + 999) / 1000));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, window_s);
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // Each hop gets what is left, and at least 1 ms, since 0 means no time-out to libcurl.
            // With a 5000 ms time-out and 4200 ms already used, this hop gets 800 ms.
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left)));
        }
        std::string proxy = impl.proxy_for(parts, request);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, opt.proxies.no_proxy.c_str());
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        // `t` lives in the loop body, so the callbacks only ever fill this hop's Transfer.
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        // The host is compared again on every hop, so a redirect to another host connects without
        // the extra certificates.
        if (!impl.trusted_certs.empty() && parts.bare_host() == opt.trusted_host) {
            // The extra certificate is added to this connection's own store;
            // the shared CA cache is bypassed so it never reaches other hosts.
            curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_trusted_certs);
            // libcurl takes a plain `void*`; `add_trusted_certs` only reads the vector.
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509*>*>(&impl.trusted_certs));
        }

        // Headers. "Name;" sends an empty value; "Name:" removes one of
        // libcurl's own. libcurl's "Expect: 100-continue" would stall large
        // bodies on servers that ignore it, and its form-urlencoded default
        // type would be a claim the caller never made.
        std::unique_ptr<curl_slist, SlistDeleter> list;
        // Ownership of the growing list stays with `list`; the list must outlive
        // `curl_easy_perform`, which it does within the loop body.
        auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
        for (const auto& [name, value] : request.headers) add(value.empty() ? name + ";" : name + ": " + value);
        add("Expect:");
        // This applies only to a plain body whose caller set no Content-Type.
        if (!request.form && request.body && !has_header(request.headers, "content-type")) add("Content-Type:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

        std::unique_ptr<curl_mime, MimeDeleter> mime;
        std::vector<PartCursor> cursors;
        if (request.form) {
            mime.reset(curl_mime_init(h));
            // `cursors` is sized before any `&cursors[i]` is taken, so the pointers libcurl holds
            // never move.
            cursors.resize(request.form->parts.size());
            for (std::size_t i = 0; i < request.form->parts.size(); ++i) {
                const FormPart& fp = request.form->parts[i];
                curl_mimepart* part = curl_mime_addpart(mime.get());
                const std::string disposition = part_disposition(fp);
                if (fp.is_file) {
                    cursors[i].data = &fp.data;
                    curl_mime_data_cb(part, static_cast<curl_off_t>(fp.data.size()), &read_part, &seek_part, nullptr,
                                      &cursors[i]);
                    if (fp.content_type && curl_mime_type(part, fp.content_type->c_str()) != CURLE_OK)
                        return std::unexpected(HttpError{ErrorKind::builder, "", false, "bad content type"});
                } else {
                    curl_mime_data(part, fp.data.data(), fp.data.size());
                }
                curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
                // The header list from `part_disposition` is handed to the part, which frees it
                // along with the mime structure.
                curl_mime_headers(part, part_headers, 1);
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
            // MIMEPOST alone sends a POST; any other method is sent by name with the same body.
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.body) {
            // The size is set first, so a body containing NUL bytes is sent in full, and an empty
            // body sends "Content-Length: 0".
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            // With NOBODY, libcurl does not wait for a body after a HEAD response.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        CURLcode rc = curl_easy_perform(h);
        // `over_cap` is checked first because `on_body`'s 0 also makes `rc` fail.
        if (t.over_cap)
            return std::unexpected(HttpError{ErrorKind::too_large, "", false, "response body over the cap"});
        if (rc != CURLE_OK) {
            bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
            std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
            if (rc == CURLE_READ_ERROR || rc == CURLE_SEND_FAIL_REWIND)
                return std::unexpected(HttpError{ErrorKind::body, "", timed_out, detail});
            // A failure after the final head happened while reading the body, so it is reported as
            // decode with no URL. A failure before it is a request error that names the URL.
            if (t.final_head) return std::unexpected(HttpError{ErrorKind::decode, "", timed_out, detail});
            return std::unexpected(HttpError{ErrorKind::request, util::without_password(url), timed_out, detail});
        }

        // No value means this response is final. Otherwise it holds either an error (too many
        // hops, a non-https target) or the next URL.
        auto next = next_hop(request, parts, hop, t.status, t.headers);
        if (next) {
            if (!*next) return std::unexpected(std::move(next->error()));
            parts = std::move(**next);
            url = parts.serialize();
            continue;
        }

        Response response;
        response.status = t.status;
        response.headers = std::move(t.headers);
        response.body = std::move(t.body);
        // This is the URL of the last hop, which can differ from `request.url` after redirects.
        response.url = url;
        return response;
    }
}

}  // namespace varn::net
