/*
 * Connects the shell-session registry and the controlled-process runner to the agent runtime's
 * tool services. The wiring's install step first registers the start-up, end-now and exit steps,
 * then fills the service callbacks. The registry lives in AppState and is created only by the
 * start-up step. Each session callback therefore deserializes the JSON input itself and then
 * checks that the registry exists, answering kSessionsUnavailable when it does not. The worker
 * context of a session operation reaches back into the same ToolServices object whenever it checks
 * a path.
 */
#include "app/install/shell_sessions.hpp"

#include "controlled_process/runner.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"

namespace varn::shell_sessions {

namespace {

// Maps the variant's alternative index to an operation: 0 is start, 1 read, 2 write, and any other
// index stop, so this order must follow the order of the Input variant's alternatives.
agent_runtime::SessionOperation operation_of(const Input& input) {
    switch (input.index()) {
        case 0:
            return agent_runtime::SessionOperation::start;
        case 1:
            return agent_runtime::SessionOperation::read;
        case 2:
            return agent_runtime::SessionOperation::write;
        default:
            return agent_runtime::SessionOperation::stop;
    }
}

// A field-by-field copy from the runtime's input to the runner's command; each input step becomes
// a {waitFor, send} pair, in the same order.
controlled_process::ShellCommand to_command(const agent_runtime::ShellInput& input) {
    controlled_process::ShellCommand c;
    c.program = input.program;
    c.args = input.args;
    c.cwd = input.cwd;
    c.timeoutMs = input.timeoutMs;
    c.stdin_text = input.stdin_text;
    for (const auto& step : input.inputSteps) c.inputSteps.push_back({step.waitFor, step.send});
    return c;
}

}  // namespace

void install_shell_sessions(StartupSteps& steps) {
    // Containment is prepared before the registry is made. The registry is made only when none
    // exists, so running this step a second time keeps the existing registry and its sessions.
    steps.at_start.push_back([](App& app) {
        controlled_process::ContainmentSetup setup;
        setup.allow_move_self = true;
        controlled_process::prepare_process_containment(setup);
        AppState& state = app.state();
        if (!sessions(state)) sessions(state) = make_shell_session_registry();
    });
    // Ends the jobs without waiting and discards the result; startup.cpp also runs this end-now
    // step when the display is lost, just before the process ends.
    steps.end_now.push_back([] { (void)controlled_process::end_all_jobs(); });
    // Stops the sessions only when the registry was made, and waits at most kStopConfirmWait for
    // the workers.
    steps.at_exit.push_back([](App& app) {
        AppState& state = app.state();
        if (sessions(state)) stop_all_sessions_and_wait(*sessions(state), kStopConfirmWait);
    });
}

void install_shell_tools(agent_runtime::ToolServices& services) {
    // The session lambda below captures this pointer rather than a copy of a callback, so services
    // has to stay alive while any worker runs.
    agent_runtime::ToolServices* tools = &services;

    services.run_shell_command = [](App& app, const agent_runtime::ShellInput& input,
                                    const std::string& task_id) -> Result<agent_runtime::ShellRunOutcome> {
        // The runner gets a predicate that reports whether the task was stopped through the app
        // state. An error passes through unchanged; otherwise the output is moved into the outcome
        // with the exit code.
        auto r = controlled_process::run_shell_command(
            to_command(input), [&app, &task_id] { return agent_runtime::is_task_stopped_via_state(app, task_id); });
        if (!r) return std::unexpected(r.error());
        return agent_runtime::ShellRunOutcome{std::move(r->output), r->exit_code};
    };

    // Only classifies the input, so it answers even when no registry exists.
    services.session_operation = [](const json::Value& input) -> Result<agent_runtime::SessionOperation> {
        auto read = deserialize_session_input(input);
        if (!read) return std::unexpected(read.error());
        return operation_of(*read);
    };

    services.validate_shell_session_call = [](AppState& state, const std::string& owner, const std::string& task_id,
                                              const json::Value& input) -> Result<std::string> {
        // A malformed input is reported before a missing registry.
        auto read = deserialize_session_input(input);
        if (!read) return std::unexpected(read.error());
        if (!sessions(state)) return std::unexpected(std::string(kSessionsUnavailable));
        return validate_shell_session_call(*sessions(state), owner, task_id, *read);
    };

    services.task_has_running_session = [](AppState& state, const std::string& owner, const std::string& task_id) {
        // False when there is no registry, through the short-circuit.
        return sessions(state) && task_has_running_session(*sessions(state), owner, task_id);
    };

    services.stop_task_sessions = [](AppState& state, const std::string& owner, const std::string& task_id) {
        // Does nothing when there is no registry.
        if (sessions(state)) stop_task_sessions(*sessions(state), owner, task_id);
    };

    services.run_shell_session_operation = [tools](App& app, const std::string& owner, const std::string& task_id,
                                                   const std::string& call_id, const json::Value& input,
                                                   const std::string& cwd) -> Result<json::Value> {
        auto read = deserialize_session_input(input);
        if (!read) return std::unexpected(read.error());
        AppState& state = app.state();
        if (!sessions(state)) return std::unexpected(std::string(kSessionsUnavailable));
        // A fresh context is built for each call and moved into the registry, which hands it to
        // the session's worker.
        ShellSessionWorkerContext context;
        context.state = &state;
        context.task_id = task_id;
        context.cwd = cwd;
        // Looked up at every check, so a guard installed later still counts.
        context.authorize_path = [tools](AppState& s, const std::string& path) {
            return tools->authorize_path(s, path);
        };
        return run_shell_session_operation(*sessions(state), owner, task_id, call_id, *read, std::move(context));
    };
}

}  // namespace varn::shell_sessions

namespace varn::wirings {

// Its start-up step makes the session registry, first.
extern const FeatureWiring shell_sessions{.order = kSessionRegistryOrder, .install = [](Wiring& w) {
                                              // The steps are registered before the tools are
                                              // filled in, both on the same Wiring.
                                              varn::shell_sessions::install_shell_sessions(w.steps);
                                              varn::shell_sessions::install_shell_tools(*w.services);
                                          }};

}  // namespace varn::wirings
