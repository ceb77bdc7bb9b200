#include "config/service_origin.hpp"

#include "service_settings.hpp"
#include "util/url.hpp"

#include <cstdlib>

namespace varn::config {
namespace {

struct Chosen {
    std::string origin = VARN_SERVICE_ORIGIN_TEXT;
    std::expected<void, std::string> status;
};

// Read once: every reader in the process must see the same origin. A refused
// value leaves the build's origin in place for the readers; start-up stops
// on the status before anything is loaded.
const Chosen& chosen() {
    static const Chosen c = [] {
        Chosen out;
        auto picked = choose_service_origin(out.origin, VARN_TEST_ORIGIN_FROM_ENV,
                                            std::getenv(std::string(kServiceOriginVariable).c_str()));
        if (picked)
            out.origin = std::move(*picked);
        else
            out.status = std::unexpected(std::move(picked.error()));
        return out;
    }();
    return c;
}

}  // namespace

std::expected<void, std::string> check_service_origin(std::string_view origin) {
    auto url = util::parse_url(origin);
    if (!url || url->scheme != "https" || url->origin() != origin) {
        return std::unexpected("service origin " + std::string(origin) + " is not https://host[:port]");
    }
    return {};
}

std::expected<std::string, std::string> choose_service_origin(std::string_view built_in, bool from_environment,
                                                              const char* value) {
    if (!from_environment || !value) return std::string(built_in);
    if (auto ok = check_service_origin(value); !ok)
        return std::unexpected(std::string(kServiceOriginVariable) + ": " + ok.error());
    return std::string(value);
}

std::string_view service_origin() { return chosen().origin; }

std::string_view service_cert_path() { return VARN_SERVICE_CERT_TEXT; }

std::string_view service_cert_pem() { return VARN_SERVICE_CERT_PEM; }

std::expected<void, std::string> service_origin_status() { return chosen().status; }

}  // namespace varn::config
