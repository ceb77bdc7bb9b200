#include "app/wiring.hpp"

#include <string>
#include <utility>
#include <vector>

namespace varn {

void run_startup_steps(const StartupSteps& steps, App& app) {
    AppState& state = app.state();
    if (steps.init_shell_sessions) steps.init_shell_sessions(state);
    if (steps.init_observations) steps.init_observations(state);
    if (steps.load_native_task_store) steps.load_native_task_store(app);
    if (steps.load_granted_folders) {
        std::vector<std::string> folders = steps.load_granted_folders(app);
        if (auto granted = state.granted_folders.lock()) **granted = std::move(folders);
    }
}

void run_exit_steps(const StartupSteps& steps, App& app) {
    if (steps.end_all_jobs) steps.end_all_jobs();
    if (steps.stop_all_sessions) steps.stop_all_sessions(app.state());
}

}  // namespace varn
