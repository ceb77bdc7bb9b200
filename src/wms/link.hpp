#pragma once
// The local link to the WMS query program: plain HTTP POSTs of JSON bodies to
// the loopback address, each reply read as the program's envelope
// {ok, data, error}.
#include "core/app.hpp"
#include "json/json.hpp"
#include "wms/texts.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace varn::net {
class HttpClient;
}

namespace varn::wms {

struct LinkOptions {
    // Paths are appended directly. Tests point this at a fake on a free port.
    std::string base_address = kWmsBaseAddress;
    std::chrono::milliseconds timeout = kRequestTimeout;
};

// A client of its own per command or query: no proxies (from the
// environment or elsewhere), no redirects, the whole-request time-out.
struct WmsClient {
    std::shared_ptr<net::HttpClient> http;
    LinkOptions options;
};

// The HTTP client's own error text when it cannot be built.
Result<WmsClient> build_wms_client(const LinkOptions& options = {});

// One POST of `body` to `path`. `token` is the connection secret, or "" for
// none (no Authorization header then). Gives the envelope's `data` (or the
// whole reply when it has none) when the status is 2xx and `ok` is true;
// otherwise one of the link's texts or the program's own `error` text.
Result<json::Value> wms_post(const WmsClient& client, std::string_view path, const json::Value& body,
                             std::string_view token);

}  // namespace varn::wms
