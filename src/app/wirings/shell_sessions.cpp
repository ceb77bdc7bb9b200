/*
 * Registers the shell-session feature's start-up and exit steps and installs its shell tools. At
 * start, process containment is prepared before the session registry exists in the app state. On
 * an immediate end, every controlled job is ended. At exit, each session is stopped and waited on
 * for kStopConfirmWait. The tools' operations authorize each path against the folders granted in
 * the app state.
 */
#include "app/wirings/shell_sessions.hpp"

#include "agent_runtime/tool_table.hpp"
#include "controlled_process/runner.hpp"
#include "folder_access/grants.hpp"
#include "shell_sessions/agent_tools.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"

namespace varn::shell_sessions {

void wire_shell_sessions(StartupSteps& steps) {
    steps.at_start.push_back([](App& app) {
        controlled_process::ContainmentSetup setup;
        setup.allow_move_self = true;
        setup.pid_namespace = true;
        controlled_process::prepare_process_containment(setup);
        AppState& state = app.state();
        // The registry is made only when the state has none, so one that is already there is kept.
        if (!sessions(state)) sessions(state) = make_shell_session_registry();
    });
    steps.end_now.push_back([] { (void)controlled_process::end_all_jobs(); });
    steps.at_exit.push_back([](App& app) {
        AppState& state = app.state();
        if (sessions(state)) stop_all_sessions_and_wait(*sessions(state), kStopConfirmWait);
    });
}

}  // namespace varn::shell_sessions

namespace varn::wirings {

// Its start-up step makes the session registry, first. Commands and sessions
// run in the user's granted folders.
extern const FeatureWiring shell_sessions{
    .order = kSessionRegistryOrder, .wire = [](Wiring& w) {
        varn::shell_sessions::wire_shell_sessions(w.steps);
        varn::shell_sessions::add_shell_tools(
            *w.tools, varn::shell_sessions::registry_shell_ops([](AppState& state, const std::string& path) {
                return folder_access::authorize_path(folder_access::granted_folders(state), path);
            }));
    }};

}  // namespace varn::wirings
