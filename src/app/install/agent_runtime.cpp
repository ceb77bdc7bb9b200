#include "app/install/agent_runtime.hpp"

#include "agent_runtime/commands.hpp"
#include "agent_runtime/ledger.hpp"
#include "miniapps/miniapp_tools.hpp"

namespace varn::agent_runtime {

void install_agent_runtime(Operations& ops, StartupSteps& steps, std::shared_ptr<ToolServices> services) {
    steps.load_native_task_store = [](App& app) { load_native_task_store(app.state().tasks, app); };

    ops.agent_device_info = [](WindowLabel window, App& app) { return agent_device_info(window, app); };
    ops.agent_task_begin = [](std::string id, std::string goal, std::string owner, WindowLabel window, App& app,
                              AppState& state) { return agent_task_begin(id, goal, owner, window, app, state); };
    ops.agent_task_end = [services](std::string id, std::string owner, std::string status,
                                    std::optional<json::Value> result, WindowLabel window, App& app, AppState& state) {
        return agent_task_end(id, owner, status, result, window, app, state, *services);
    };
    ops.agent_task_snapshot = [](std::string owner, WindowLabel window, AppState& state) {
        return agent_task_snapshot(owner, window, state);
    };
    ops.agent_approval_decide = [services](std::string taskId, std::string callId, std::string owner, bool allow,
                                           WindowLabel window, App& app, AppState& state) {
        return agent_approval_decide(taskId, callId, owner, allow, window, app, state, *services);
    };
    ops.agent_execute_tool = [services](ToolCall request, std::string owner, WindowLabel window, App& app) {
        return agent_execute_tool(request, owner, window, app, *services);
    };
    ops.miniapp_execute_tool = [services](ToolCall request, std::string owner, std::vector<std::string> folders,
                                          std::vector<std::string> applications, WindowLabel window, App& app) {
        return miniapps::miniapp_execute_tool(request, owner, folders, applications, window, app, *services);
    };
}

}  // namespace varn::agent_runtime
