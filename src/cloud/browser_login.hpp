#pragma once
// Login through the system browser: ask the service to start a flow, open
// its login page (bound to the service origin) in the browser, then ask once
// a second whether the user has finished there.
#include "json/json.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace varn::cloud {

struct LoginSettings {
    std::string origin;  // "https://host[:port]", no trailing slash
    std::chrono::milliseconds request_timeout{20'000};
    std::chrono::milliseconds pause{1'000};
    int poll_limit = 300;
};

// Opens an http(s) address in the default browser; the error text is shown
// to the page unchanged.
using OpenExternal = std::function<std::expected<void, std::string>(std::string url)>;
// Waits for the pause before a status request.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

void real_sleep(std::chrono::milliseconds pause);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(int code);

// The login page address bound to the origin: scheme, host and port become
// the origin's; the path must be exactly the login page path.
std::expected<std::string, std::string> bind_login_url(std::string_view url, std::string_view origin);

// The whole flow: the "complete" status reply, or the one failure text.
std::expected<json::Value, std::string> browser_login(const net::HttpClient& client, const LoginSettings& settings,
                                                      const OpenExternal& open_external, const Sleeper& sleep);

}  // namespace varn::cloud
