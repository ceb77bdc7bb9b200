#include "app/startup.hpp"
#include "app/wiring.hpp"
#include "config/service_origin.hpp"
#include "net/http_client.hpp"
#include "varn_invoke_ops.hpp"

void install_driver_operations(varn::OperationTable& ops, varn::StartupSteps& steps) {
    varn::Wiring wiring = varn::wire_features();
    ops = varn::page_commands(wiring);
    steps = wiring.steps;
}

// The program's client, from the same builder and settings as its start-up.
std::expected<void, std::string> prepare_driver_state(varn::AppState& state) {
    // A refused origin from the environment would leave the build's origin
    // in place: the driver would talk to another service than the one named.
    if (auto origin = varn::config::service_origin_status(); !origin) return origin;
    auto client = varn::net::build_shared_client();
    if (!client) return std::unexpected(std::string(varn::kHttpClientFailed) + ": " + client.error());
    state.http_client = std::move(*client);
    return {};
}
