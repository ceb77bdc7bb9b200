#include "app/startup.hpp"
#include "app/wiring.hpp"
#include "config/service_origin.hpp"
#include "net/http_client.hpp"
#include "varn_invoke_ops.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

void install_driver_operations(varn::OperationTable& ops, varn::StartupSteps& steps) {
    varn::Wiring wiring = varn::wire_features();
    ops = varn::page_commands(wiring);
    steps = wiring.steps;
}

// The driver speaks bytes: in the C runtime's text mode standard output would
// turn "\n" into "\r\n", and standard input would stop at a Ctrl-Z byte.
// Then, as the program's start-up does: the origin checked and the shared
// client (WinHTTP, pinning a test build's own certificate) built.
std::expected<void, std::string> prepare_driver_state(varn::AppState& state) {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    if (auto origin = varn::config::service_origin_status(); !origin) return origin;
    auto client = varn::net::build_shared_client();
    if (!client) return std::unexpected(std::string(varn::kHttpClientFailed) + ": " + client.error());
    state.http_client = std::move(*client);
    return {};
}
