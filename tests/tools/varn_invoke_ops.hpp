#pragma once
// What the driver installs: the program's modules (varn-invoke) or the test
// build's fake operations (varn-invoke-fake).
#include "lib/operations.hpp"

void install_driver_operations(varn::Operations& ops, varn::StartupSteps& steps);
