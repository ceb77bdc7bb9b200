/*
 * The Linux application wiring. It adds a start-up step that makes the observation store. Its
 * operations pair app_tool_policy with a runner that passes run_app_tool a check of whether the
 * call's task was stopped.
 */
#include "app/wirings/applications.hpp"

#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/policy.hpp"
#include "applications/tools.hpp"

namespace varn::applications {

void wire_applications(StartupSteps& steps) {
    // The step only calls observation_store on the app state and keeps nothing here.
    steps.at_start.push_back([](App& app) { observation_store(app.state()); });
}

AppToolOps application_ops() {
    return {
        .policy = app_tool_policy,
        .run = [](App& app, const std::string& owner, const agent_runtime::ToolCall& call, AppTool tool,
                  const AppToolInput& input, const VerifiedGrant* checked) -> Result<json::Value> {
            // The task id is copied into the check by value, while app is captured by reference.
            std::string stopped_task = call.taskId;
            controlled_process::StopCheck is_stopped = [&app, stopped_task] {
                return agent_runtime::is_task_stopped_via_state(app, stopped_task);
            };
            return run_app_tool(app, owner, call.taskId, tool, input, checked, is_stopped);
        },
    };
}

}  // namespace varn::applications

namespace varn::wirings {

// Its start-up step makes the observation store, after the session registry.
extern const FeatureWiring applications{.order = kObservationStoreOrder, .wire = [](Wiring& w) {
                                            // Adds the start-up step, then the application tools'
                                            // rows to the shared tool table.
                                            varn::applications::wire_applications(w.steps);
                                            varn::applications::add_application_tools(
                                                *w.tools, varn::applications::application_ops());
                                        }};

}  // namespace varn::wirings
