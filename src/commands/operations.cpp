/*
 * Builds an Operations table in which every operation fails with kNotAvailable, and runs the
 * start-up and exit steps that subsystems may install. A single template helper fills each
 * std::function, whatever its signature, with a lambda that ignores its arguments. choose_folder
 * is filled by hand because it answers through a callback. The start-up steps run in a fixed
 * order, and any step left empty is skipped.
 */
#include "commands/operations.hpp"
#include "app/wiring.hpp"

#include <utility>

namespace varn {

namespace {

// R and A are deduced from the std::function's own type, so this one helper fits every operation
// signature in Operations.
template <typename R, typename... A>
void set_unavailable(std::function<R(A...)>& op) {
    // The unexpected string converts to R, so this only compiles for operations whose return type
    // takes a string error.
    op = [](A...) -> R { return std::unexpected(std::string(kNotAvailable)); };
}

}  // namespace

Operations unavailable_operations() {
    Operations ops;
    set_unavailable(ops.show_main);
    set_unavailable(ops.show_zorlet);
    set_unavailable(ops.hide_zorlet);
    set_unavailable(ops.open_external);
    set_unavailable(ops.start_capture_overlay);
    set_unavailable(ops.capture_primary_screen);
    set_unavailable(ops.preview_screenshot);
    set_unavailable(ops.get_capture_layout);
    set_unavailable(ops.copy_image_to_clipboard);
    set_unavailable(ops.complete_capture);
    set_unavailable(ops.cancel_capture);
    set_unavailable(ops.list_grants);
    // choose_folder returns void and answers through `done`, so set_unavailable cannot build it;
    // the callback is called at once with the error.
    ops.choose_folder = [](App&, AppState&, std::function<void(Result<std::optional<std::string>>)> done) {
        done(std::unexpected(std::string(kNotAvailable)));
    };
    set_unavailable(ops.revoke_folder);
    set_unavailable(ops.list_directory);
    set_unavailable(ops.read_text_file);
    set_unavailable(ops.write_text_file);
    set_unavailable(ops.open_local_file);
    set_unavailable(ops.list_app_grants);
    set_unavailable(ops.choose_application);
    set_unavailable(ops.revoke_application);
    set_unavailable(ops.agent_device_info);
    set_unavailable(ops.agent_task_begin);
    set_unavailable(ops.agent_task_end);
    set_unavailable(ops.agent_task_snapshot);
    set_unavailable(ops.agent_approval_decide);
    set_unavailable(ops.agent_execute_tool);
    set_unavailable(ops.miniapp_execute_tool);
    set_unavailable(ops.cloud_request);
    set_unavailable(ops.cloud_multipart);
    set_unavailable(ops.browser_login);
    set_unavailable(ops.wms_connection);
    // The two request readers stay empty: without one the request argument
    // is passed on unread.
    return ops;
}

// The start-up and exit steps live here, in the command layer itself, so the
// windowless driver and the tests can run them without linking every module.
void run_startup_steps(const StartupSteps& steps, App& app) {
    AppState& state = app.state();
    // The order follows StartupSteps: the shell-session and observation collections exist before
    // the task store and the folder grants are loaded.
    if (steps.init_shell_sessions) steps.init_shell_sessions(state);
    if (steps.init_observations) steps.init_observations(state);
    if (steps.load_native_task_store) steps.load_native_task_store(app);
    if (steps.load_granted_folders) {
        std::vector<std::string> folders = steps.load_granted_folders(app);
        // If lock() yields no handle, the loaded folder list is dropped without any error.
        if (auto granted = state.granted_folders.lock()) **granted = std::move(folders);
    }
}

// Only stop_all_sessions has an exit counterpart; the other start-up steps have nothing to undo
// here.
void run_exit_steps(const StartupSteps& steps, App& app) {
    if (steps.stop_all_sessions) steps.stop_all_sessions(app.state());
}

}  // namespace varn
