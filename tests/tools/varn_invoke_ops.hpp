#pragma once
// What the driver installs: the program's modules (varn-invoke) or the test
// build's fake operations (varn-invoke-fake).
#include "app/wiring.hpp"

#include <expected>
#include <string>

// The page commands and the start-up steps the driver runs.
void install_driver_operations(varn::OperationTable& ops, varn::StartupSteps& steps);

// Fills in what the program builds at start before any command runs (the
// shared HTTP client); the error says why the driver cannot start.
std::expected<void, std::string> prepare_driver_state(varn::AppState& state);
