#include "app/wiring.hpp"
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
// The Windows build has no HTTP client: the commands that need one answer
// that they are not available.
std::expected<void, std::string> prepare_driver_state(varn::AppState&) {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    return {};
}
