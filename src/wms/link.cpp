#include "wms/link.hpp"

#include "net/http_client.hpp"

namespace varn::wms {
namespace {

// Bytes a header value must not carry: a secret with CR or LF would let it
// write headers of its own. Horizontal tab and bytes from 0x80 up are valid
// field content.
bool fits_header_value(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

Result<WmsClient> build_wms_client(const LinkOptions& options) {
    net::HttpClientOptions http_options;
    http_options.proxies = net::ProxySettings{};
    auto http = net::HttpClient::create(std::move(http_options));
    if (!http) return std::unexpected(http.error());
    return WmsClient{std::move(*http), options};
}

Result<json::Value> wms_post(const WmsClient& client, std::string_view path, const json::Value& body,
                             std::string_view token) {
    // A token that cannot travel in a header is a failure of the sending
    // step; it is refused before any header is built.
    if (!fits_header_value(token)) return fail(kCannotConnect);

    net::Request request;
    request.method = "POST";
    request.url = client.options.base_address + std::string(path);
    request.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    request.body = json::dump(body);
    request.max_response_bytes = kReplyBodyCap;
    request.redirects = net::RedirectPolicy::none;
    request.use_proxy = false;
    request.timeout = client.options.timeout;

    auto response = client.http->send(std::move(request));
    if (!response) {
        switch (response.error().kind) {
            case net::ErrorKind::decode:
                return fail(kReadFailed);
            case net::ErrorKind::too_large:
                return fail(kReplyTooLarge);
            default:
                return fail(kCannotConnect);
        }
    }
    if (response->body.size() > kReplyBodyCap) return fail(kReplyTooLarge);

    auto reply = json::parse(response->body);
    if (!reply) return fail(kReplyMalformed);

    const bool success_status = response->status >= 200 && response->status <= 299;
    if (reply->is_object()) {
        auto ok = reply->find("ok");
        if (success_status && ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
            auto data = reply->find("data");
            if (data != reply->end()) return *data;
            return std::move(*reply);
        }
        auto error = reply->find("error");
        if (error != reply->end() && error->is_string()) return std::unexpected(error->get<std::string>());
    }
    return fail(kLinkInvalid);
}

}  // namespace varn::wms
