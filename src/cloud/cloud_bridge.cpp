#include "cloud/cloud_bridge.hpp"

#include "cloud/texts.hpp"
#include "json/serde.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace varn::cloud {
namespace {

// Names the HTTP client owns. The first six are the bridge's own rule; the
// rest change how the request is framed or kept alive (a page-set
// "transfer-encoding" beside our Content-Length is a request-smuggling
// shape), and the body is always sent whole, so dropping them loses nothing.
constexpr std::array<std::string_view, 12> kDroppedHeaders = {
    "host", "origin",  "cookie",     "referer",          "connection", "content-length", "transfer-encoding",
    "te",   "upgrade", "keep-alive", "proxy-connection", "expect",
};

bool is_visible_ascii_or_tab(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == 0x09 || (u >= 0x20 && u <= 0x7e);
    });
}

void append_json_string(std::string& out, std::string_view s) {
    out += json::Value(std::string(s)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

Result<CloudRequest> cloud_request_from_json(const json::Value& value) {
    CloudRequest r;
    const json::FieldSpec fields[] = {
        {"method", [&](const json::Value& v) { return json::read_string(v, r.method); }},
        {"path", [&](const json::Value& v) { return json::read_string(v, r.path); }},
        {"headers", [&](const json::Value& v) { return json::read_string_map(v, r.headers); }, false},
        {"bodyBase64", [&](const json::Value& v) { return json::read_optional_string(v, r.body_base64); }, false},
    };
    const json::RecordSpec spec{kCloudRequestName, kCloudRequestLength, fields, json::UnknownKeys::skip, true};
    if (auto fault = json::read_record(value, spec)) return std::unexpected(*fault);
    return r;
}

Result<std::string> resolve_cloud_url(std::string_view path, std::string_view origin) {
    std::string text =
        !path.empty() && path.front() == '/' ? std::string(origin) + std::string(path) : std::string(path);
    auto url = util::parse_browser_url(text);
    if (!url) return std::unexpected(url.error());
    // The whole origin: another port of the service host is another service.
    auto service = util::parse_browser_url(origin);
    if (!service || url->scheme != "https" || url->origin() != service->origin())
        return std::unexpected(std::string(kOnlyAllows) + std::string(origin));
    url->fragment.reset();
    return url->serialize();
}

Result<net::Headers> build_cloud_headers(const std::map<std::string, std::string>& headers) {
    net::Headers out;
    for (const auto& [name, value] : headers) {
        std::string lower = util::ascii_lower(name);
        if (std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), lower) != kDroppedHeaders.end()) continue;
        if (name.size() > 65535 || !is_http_token(name)) return std::unexpected(std::string(kInvalidHeaderName));
        bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u == 0x09 || (u >= 0x20 && u != 0x7f);
        });
        if (!value_ok) return std::unexpected(std::string(kInvalidHeaderValue));
        auto same = std::find_if(out.begin(), out.end(), [&](const net::Header& h) { return h.first == lower; });
        if (same != out.end())
            same->second = value;
        else
            out.emplace_back(std::move(lower), value);
    }
    return out;
}

CloudResponse read_cloud_response(net::Response&& response) {
    CloudResponse r;
    r.status = static_cast<std::uint16_t>(response.status);
    for (auto& [name, value] : response.headers) {
        if (!is_http_token(name) || !is_visible_ascii_or_tab(value)) continue;
        auto same = std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
        if (same != r.headers.end())
            same->second = std::move(value);
        else
            r.headers.emplace_back(std::move(name), std::move(value));
    }
    // libstdc++ 12 hands the capacity, not the size asked for, to the
    // callback; returning it would append uninitialised bytes.
    const std::size_t size = util::base64_encoded_size(response.body.size());
    r.body_base64.resize_and_overwrite(size, [&](char* p, std::size_t) {
        util::base64_encode_to(response.body, p);
        return size;
    });
    // The body is no longer needed; release it before the JSON copy is made.
    std::string().swap(response.body);
    return r;
}

namespace {

// Everything before the body: {"status":N,"headers":{...},"bodyBase64":"
std::string response_head(const CloudResponse& response) {
    std::string out = "{\"status\":";
    out += std::to_string(response.status);
    out += ",\"headers\":{";
    bool first = true;
    for (const auto& [name, value] : response.headers) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
    }
    out += "},\"bodyBase64\":\"";
    return out;
}

constexpr std::string_view kResponseTail = "\"}";

}  // namespace

std::string write_cloud_response(CloudResponse&& response) {
    std::string out = response_head(response);
    out.reserve(out.size() + response.body_base64.size() + kResponseTail.size());
    out += response.body_base64;  // the base64 alphabet needs no escaping
    std::string().swap(response.body_base64);
    out += kResponseTail;
    return out;
}

std::string write_cloud_reply(net::Response&& response) {
    // read_cloud_response and write_cloud_response in one pass: the body is
    // encoded straight into the JSON text, so a 50 MiB reply is held as its
    // bytes and its JSON text only, never as a third copy.
    std::string body = std::move(response.body);
    CloudResponse record = read_cloud_response(std::move(response));
    std::string head = response_head(record);
    std::string out;
    const std::size_t encoded = util::base64_encoded_size(body.size());
    const std::size_t size = head.size() + encoded + kResponseTail.size();
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        std::memcpy(p, head.data(), head.size());
        util::base64_encode_to(body, p + head.size());
        std::memcpy(p + head.size() + encoded, kResponseTail.data(), kResponseTail.size());
        return size;
    });
    return out;
}

std::string cloud_failure_text(const net::HttpError& error, std::string_view prefix) {
    if (error.kind == net::ErrorKind::too_large) return std::string(kResponseTooLarge);
    if (error.kind == net::ErrorKind::decode) return std::string(kDecodeBody);
    return std::string(prefix) + error.text();
}

Result<std::string> cloud_request(CloudRequest request, const net::HttpClient& client, std::string_view origin) {
    if (!is_http_token(request.method)) return std::unexpected(std::string(kInvalidMethod));
    auto url = resolve_cloud_url(request.path, origin);
    if (!url) return std::unexpected(url.error());
    auto headers = build_cloud_headers(request.headers);
    if (!headers) return std::unexpected(headers.error());

    net::Request out;
    out.method = request.method;
    out.url = std::move(*url);
    out.headers = std::move(*headers);
    if (request.body_base64) {
        const std::string& text = *request.body_base64;
        // Checked before anything is decoded, so an oversized body never
        // takes memory of its own.
        if (!util::is_canonical_base64(text)) return std::unexpected(std::string(kRequestBase64Invalid));
        if (*util::base64_decoded_size(text) > kBodyLimit) return std::unexpected(std::string(kRequestTooLarge));
        out.body = util::base64_decode_checked(text);
        // The text is not kept beside its bytes while they are sent.
        request.body_base64.reset();
    }
    out.max_response_bytes = kBodyLimit;

    auto response = client.send(std::move(out));
    if (!response) return std::unexpected(cloud_failure_text(response.error(), kRequestFailed));
    return write_cloud_reply(std::move(*response));
}

}  // namespace varn::cloud
