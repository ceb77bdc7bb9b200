#include "app/wirings/applications.hpp"

#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/policy.hpp"
#include "applications/tools.hpp"

namespace varn::applications {

void wire_applications(StartupSteps& steps) {
    steps.at_start.push_back([](App& app) { observation_store(app.state()); });
}

AppToolOps application_ops() {
    return {
        .policy = [](App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                     const json::Value& input) { return app_tool_policy(app, owner, taskId, tool, input); },
        .run = [](App& app, const std::string& owner, const agent_runtime::ToolCall& call,
                  AppTool tool) -> Result<json::Value> {
            std::string stopped_task = call.taskId;
            controlled_process::StopCheck is_stopped = [&app, stopped_task] {
                return agent_runtime::is_task_stopped_via_state(app, stopped_task);
            };
            return run_app_tool(app, owner, call.taskId, tool, call.input, is_stopped);
        },
    };
}

}  // namespace varn::applications

namespace varn::wirings {

// Its start-up step makes the observation store, after the session registry.
extern const FeatureWiring applications{.order = kObservationStoreOrder, .wire = [](Wiring& w) {
                                            varn::applications::wire_applications(w.steps);
                                            varn::applications::add_application_tools(
                                                *w.tools, varn::applications::application_ops());
                                        }};

}  // namespace varn::wirings
