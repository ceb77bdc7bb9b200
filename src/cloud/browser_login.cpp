/*
 * Logs in through the system browser. browser_login posts to start a flow and reads flowId, secret
 * and url from the reply. It rebinds that url to the configured origin with bind_login_url, opens
 * it through open_external, and then polls a status address that carries the flow id and secret.
 * Polling ends on a complete reply, an expiry, an error text, or the poll limit. status_text forms
 * the status part of start failures, and without_query keeps the secret out of poll failure texts.
 * Waiting and browser opening are passed in, so a caller can supply its own.
 */
#include "cloud/browser_login.hpp"

#include "cloud/texts.hpp"
#include "json/serde.hpp"
#include "util/url.hpp"

#include <thread>
#include <utility>

namespace varn::cloud {
namespace {

struct BrowserStart {
    std::string flow_id;
    std::string secret;
    std::string url;
};

// Any parse or field failure yields the one kDecodeBody text. Keys other than the three read here
// are skipped.
std::expected<BrowserStart, std::string> read_browser_start(std::string_view body) {
    json::ParseOptions options;
    // Two values for one key of the record are a fault, not a choice.
    options.refuse_duplicate = [](json::ObjectPath path, std::string_view) { return path.empty(); };
    auto value = json::parse(body, options);
    if (!value) return std::unexpected(std::string(kDecodeBody));
    BrowserStart s;
    const json::FieldSpec fields[] = {
        {"flowId", [&](const json::Value& v) { return json::read_string(v, s.flow_id); }},
        {"secret", [&](const json::Value& v) { return json::read_string(v, s.secret); }},
        {"url", [&](const json::Value& v) { return json::read_string(v, s.url); }},
    };
    const json::RecordSpec spec{kBrowserStartName, kBrowserStartLength, fields, json::UnknownKeys::skip, true};
    if (json::read_record(*value, spec)) return std::unexpected(std::string(kDecodeBody));
    return s;
}

// The poll address carries the flow's secret in its query; a failure text
// that reaches the page names the address without it.
std::string without_query(std::string url) {
    auto cut = url.find_first_of("?#");
    if (cut != std::string::npos) url.erase(cut);
    return url;
}

}  // namespace

void real_sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::string status_text(int code) {
    static const std::pair<int, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    std::string out = std::to_string(code) + " ";
    for (const auto& [c, reason] : kReasons)
        if (c == code) return out + reason;
    return out + std::string(kUnknownStatus);
}

std::expected<std::string, std::string> bind_login_url(std::string_view url, std::string_view origin) {
    auto service = util::parse_browser_url(origin);
    if (!service) return std::unexpected(service.error());
    // A url with no scheme is refused before any parsing.
    auto scheme = util::leading_scheme(url);
    if (!scheme) return std::unexpected(std::string(util::kUrlRelativeWithoutBase));
    // Only a special scheme may become https, and a file URL only when it
    // names a host.
    if (!util::is_special_scheme(*scheme)) return std::unexpected(std::string(kLoginInvalidScheme));
    if (*scheme == "file") {
        std::string_view rest = url.substr(scheme->size() + 1);
        if (!rest.starts_with("//") || rest.substr(2).starts_with("/"))
            return std::unexpected(std::string(kLoginInvalidScheme));
    }
    auto login = util::parse_browser_url(url);
    if (!login) return std::unexpected(login.error());
    login->scheme = service->scheme;
    login->host = service->host;
    login->port = service->port;
    // The path is checked after rebinding and must match exactly.
    if (login->path != kLoginPagePath) return std::unexpected(std::string(kLoginInvalidAddress));
    return login->serialize();
}

std::expected<json::Value, std::string> browser_login(const net::HttpClient& client, const LoginSettings& settings,
                                                      const OpenExternal& open_external, const Sleeper& sleep) {
    // Start the flow.
    net::Request start;
    start.method = "POST";
    start.url = settings.origin + std::string(kLoginStartPath);
    start.body = std::string();
    start.timeout = settings.request_timeout;
    auto started = client.send(std::move(start));
    if (!started) {
        // A body that could not be decoded or was too large reads as a body fault. Other transport
        // errors carry the client's own text.
        if (started.error().kind == net::ErrorKind::decode || started.error().kind == net::ErrorKind::too_large)
            return std::unexpected(std::string(kDecodeBody));
        return std::unexpected(std::string(kLoginUnableToStart) + started.error().text());
    }
    // Any status outside 2xx fails before the body is read. For example, 503 gives
    // kLoginStartFailed followed by "503 Service Unavailable".
    if (started->status < 200 || started->status > 299)
        return std::unexpected(std::string(kLoginStartFailed) + status_text(started->status));
    auto flow = read_browser_start(started->body);
    if (!flow) return std::unexpected(flow.error());

    // Whatever host, scheme or port the reply named, the browser goes to
    // the service origin.
    auto page = bind_login_url(flow->url, settings.origin);
    if (!page) return std::unexpected(page.error());
    // The browser is opened before polling starts. A failure to open ends the flow with the
    // opener's own text.
    if (auto opened = open_external(*page); !opened) return std::unexpected(opened.error());

    auto poll_base = util::parse_browser_url(settings.origin + std::string(kLoginPollPath));
    if (!poll_base) return std::unexpected(poll_base.error());
    // form_urlencode keeps a flow id or secret containing '&' or '=' as a single query value.
    const std::string poll_url = poll_base->serialize() + "?flowId=" + util::form_urlencode(flow->flow_id) +
                                 "&secret=" + util::form_urlencode(flow->secret);

    // polls is checked before each request. With the default limit of 300 and a 1 s pause, at most
    // 300 requests go out, about five minutes plus request time. A limit of zero or less times out
    // without sending any.
    for (int polls = 0;;) {
        if (polls >= settings.poll_limit) return std::unexpected(std::string(kLoginTimedOut));
        ++polls;
        // The pause comes before every request, the first one included, which gives the user time
        // on the page.
        sleep(settings.pause);
        net::Request poll;
        poll.url = poll_url;
        poll.timeout = settings.request_timeout;
        auto reply = client.send(std::move(poll));
        if (!reply) {
            net::HttpError error = reply.error();
            if (error.kind == net::ErrorKind::decode || error.kind == net::ErrorKind::too_large) {
                // The reply's body broke off after its head.
                return std::unexpected(std::string(kDecodeBody));
            }
            // The url is stripped so the secret in the poll query never appears in the failure
            // text.
            error.url = without_query(error.url);
            return std::unexpected(std::string(kLoginStatusFailed) + error.text());
        }
        // 410 means expired whatever the body holds. It is checked before parsing, so that reply
        // needs no JSON.
        if (reply->status == 410) return std::unexpected(std::string(kLoginExpired));
        // Every other reply, success or not, must have a JSON body.
        auto value = json::parse(reply->body);
        if (!value) return std::unexpected(std::string(kDecodeBody));
        const bool success = reply->status >= 200 && reply->status <= 299;
        // A non-2xx reply whose object has a string error member shows that text; otherwise the
        // generic login failure is given.
        if (!success) {
            if (value->is_object()) {
                auto e = value->find("error");
                if (e != value->end() && e->is_string()) return std::unexpected(e->get<std::string>());
            }
            return std::unexpected(std::string(kLoginFailed));
        }
        // A 2xx reply ends the loop only on status "complete" or "expired". Any other body,
        // including a non-object, means asking again.
        if (value->is_object()) {
            auto s = value->find("status");
            if (s != value->end() && s->is_string()) {
                const auto& status = s->get_ref<const std::string&>();
                // The whole reply object is returned, not just its status.
                if (status == "complete") return std::move(*value);
                if (status == "expired") return std::unexpected(std::string(kLoginExpired));
            }
        }
    }
}

}  // namespace varn::cloud
