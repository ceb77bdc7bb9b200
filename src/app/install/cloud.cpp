#include "app/install/cloud.hpp"

#include "cloud/browser_login.hpp"
#include "cloud/cloud_bridge.hpp"
#include "cloud/multipart.hpp"
#include "cloud/texts.hpp"

namespace varn::cloud {

void install_cloud(Operations& ops) {
    ops.check_cloud_request = [](const json::Value& v) -> std::optional<std::string> {
        auto r = read_cloud_request(v);
        if (!r) return r.error();
        return std::nullopt;
    };
    ops.check_multipart_request = [](const json::Value& v) -> std::optional<std::string> {
        auto r = read_multipart_request(v);
        if (!r) return r.error();
        return std::nullopt;
    };
    ops.cloud_request = [](json::Value request, AppState& state) -> Result<JsonText> {
        auto client = state.http_client;  // a handle of our own for the call
        if (!client) return std::unexpected(std::string(kClientMissing));
        auto text = cloud::cloud_request(request, *client, net::service_origin());
        if (!text) return std::unexpected(text.error());
        return JsonText{std::move(*text)};
    };
    ops.cloud_multipart = [](json::Value request, AppState& state) -> Result<JsonText> {
        auto client = state.http_client;
        if (!client) return std::unexpected(std::string(kClientMissing));
        auto text = cloud::cloud_multipart(request, *client, net::service_origin());
        if (!text) return std::unexpected(text.error());
        return JsonText{std::move(*text)};
    };
    ops.browser_login = [&ops](AppState& state) -> Result<json::Value> {
        auto client = state.http_client;
        if (!client) return std::unexpected(std::string(kClientMissing));
        LoginSettings settings;
        settings.origin = std::string(net::service_origin());
        OpenExternal open = [&ops](std::string url) -> std::expected<void, std::string> {
            if (!ops.open_external) return std::unexpected(std::string(kNotAvailable));
            return ops.open_external(std::move(url));
        };
        return cloud::browser_login(*client, settings, open, real_sleep);
    };
}

}  // namespace varn::cloud
