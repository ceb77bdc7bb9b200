#include "lib/wiring.hpp"
#include "varn_invoke_ops.hpp"

void install_driver_operations(varn::Operations& ops, varn::StartupSteps& steps) { varn::install_all(ops, steps); }
