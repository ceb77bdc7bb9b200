#pragma once
// The one service origin of this process. Pages, navigation, the access
// table, the cloud bridge, the login and the injected script's origin check
// all read it here.
#include <expected>
#include <string>
#include <string_view>

namespace varn::config {

// A test build (VARN_TEST_ORIGIN_FROM_ENV) takes the origin from this
// environment variable when it is set, so that every test can start its
// fake service on a free port; a release build never reads it.
inline constexpr std::string_view kServiceOriginVariable = "VARN_SERVICE_ORIGIN";

// "https://host[:port]" without a trailing slash: the build's origin, or the
// environment's in a test build.
std::string_view service_origin();

// The certificate trusted for the origin's host, whatever its port (test and
// demo builds); empty in a release build.
std::string_view service_cert_path();
// The same certificate's PEM text, built into the program; empty in a
// release build.
std::string_view service_cert_pem();

// Why the environment's origin was refused; start-up stops with it. Nothing
// to say when the build's origin is in use.
std::expected<void, std::string> service_origin_status();

// The shape every service origin must have: https, a host, an optional port,
// written in its normal form (lower case, no default port, no path).
std::expected<void, std::string> check_service_origin(std::string_view origin);

// The origin a process uses: `built_in`, or in a test build (`from_environment`)
// the variable's value (`value`, null when unset) once it passes the check.
std::expected<std::string, std::string> choose_service_origin(std::string_view built_in, bool from_environment,
                                                              const char* value);

}  // namespace varn::config
