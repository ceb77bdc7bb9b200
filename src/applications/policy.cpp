#include "applications/policy.hpp"

#include "applications/inputs.hpp"
#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/texts.hpp"

namespace varn::applications {

std::string app_tool_policy(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                            const json::Value& input) {
    if (tool == AppTool::list) {
        if (!input.is_object() || !input.empty()) return std::string(kAppToolInputInvalid);
        if (auto path = app_grant_file_path(app, owner); !path) return path.error();
        return std::string(kAllow);
    }
    if (tool == AppTool::launch || tool == AppTool::inspect) {
        auto read = app_input_from_json(input);
        if (!read) return read.error();
        bool launch = tool == AppTool::launch;
        if (launch && read->processId) return std::string(kLaunchTakesNoProcess);
        if (auto grant = find_verified_grant(app, owner, read->appId, !launch); !grant) return grant.error();
        return std::string(launch ? kAsk : kAllow);
    }
    // Acting on a window.
    auto read = act_input_from_json(input);
    if (!read) return read.error();
    if (auto grant = find_verified_grant(app, owner, read->appId, true); !grant) return grant.error();
    if (auto checked = validate_app_act(observation_store(app.state()), owner, taskId, *read); !checked)
        return checked.error();
    return std::string(kAsk);
}

}  // namespace varn::applications
