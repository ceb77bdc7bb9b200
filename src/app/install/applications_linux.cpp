/*
 * Wires the application feature. A start-up step creates the observation store. The tool services
 * get the app policy and the act validation, which returns the checked observation as JSON. One
 * run is shared by the four app tools.
 */
#include "app/install/applications.hpp"

#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/policy.hpp"
#include "applications/tools.hpp"

namespace varn::applications {

void install_applications(StartupSteps& steps) {
    // Called at start only for its effect of creating the store; the result is discarded.
    steps.at_start.push_back([](App& app) { observation_store(app.state()); });
}

void install_application_tools(agent_runtime::ToolServices& services) {
    services.app_tool_policy = [](App& app, const std::string& owner, const std::string& taskId,
                                  const std::string& tool, const json::Value& input) {
        return app_tool_policy(app, owner, taskId, tool, input);
    };
    services.validate_app_act = [](App& app, const std::string& owner, const std::string& taskId,
                                   const agent_runtime::ActInput& input) -> Result<json::Value> {
        // A failed validation passes the validator's text on unchanged.
        auto observation = validate_app_act(observation_store(app.state()), owner, taskId, input);
        if (!observation) return std::unexpected(observation.error());
        return observation_to_json(*observation);
    };
    // Each of the four rows gets the same run; run_app_tool tells them apart by call.name.
    for (const char* tool : {"app.list", "app.launch", "app.inspect", "app.act"}) {
        services.tools[tool].run = [](App& app, const std::string& owner,
                                      const agent_runtime::ToolCall& call) -> Result<json::Value> {
            // The task id is copied so the stop check owns it apart from the call; app is held by
            // reference, so the check must not outlive it.
            std::string stopped_task = call.taskId;
            // Lets run_app_tool ask, while it works, whether the call's task was stopped.
            controlled_process::StopCheck is_stopped = [&app, stopped_task] {
                return agent_runtime::is_task_stopped_via_state(app, stopped_task);
            };
            return run_app_tool(app, owner, call.taskId, call.name, call.input, is_stopped);
        };
    }
}

}  // namespace varn::applications

namespace varn::wirings {

// Its start-up step makes the observation store, after the session registry.
extern const FeatureWiring applications{.order = kObservationStoreOrder, .install = [](Wiring& w) {
                                            varn::applications::install_applications(w.steps);
                                            varn::applications::install_application_tools(*w.services);
                                        }};

}  // namespace varn::wirings
