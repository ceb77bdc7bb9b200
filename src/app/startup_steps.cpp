/*
 * Runs the features' start-up steps, and on the way out the immediate stops before the exit steps.
 */
#include "app/wiring.hpp"

namespace varn {

void run_startup_steps(const StartupSteps& steps, App& app) {
    for (const auto& step : steps.at_start) step(app);
}

void run_exit_steps(const StartupSteps& steps, App& app) {
    for (const auto& step : steps.end_now) step();
    for (const auto& step : steps.at_exit) step(app);
}

}  // namespace varn
