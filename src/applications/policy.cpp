#include "applications/policy.hpp"

#include "applications/inputs.hpp"
#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/texts.hpp"

namespace varn::applications {

using agent_runtime::Verdict;

Verdict app_tool_policy(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                        const json::Value& input) {
    if (tool == AppTool::list) {
        if (!input.is_object() || !input.empty()) return Verdict::refuse(std::string(kAppToolInputInvalid));
        if (auto path = app_grant_file_path(app, owner); !path) return Verdict::refuse(std::move(path.error()));
        return Verdict::allow();
    }
    if (tool == AppTool::launch || tool == AppTool::inspect) {
        auto read = app_input_from_json(input);
        if (!read) return Verdict::refuse(std::move(read.error()));
        bool launch = tool == AppTool::launch;
        if (launch && read->processId) return Verdict::refuse(std::string(kLaunchTakesNoProcess));
        if (auto grant = find_verified_grant(app, owner, read->appId, !launch); !grant)
            return Verdict::refuse(std::move(grant.error()));
        return launch ? Verdict::ask() : Verdict::allow();
    }
    // Acting on a window.
    auto read = act_input_from_json(input);
    if (!read) return Verdict::refuse(std::move(read.error()));
    if (auto grant = find_verified_grant(app, owner, read->appId, true); !grant)
        return Verdict::refuse(std::move(grant.error()));
    if (auto checked = validate_app_act(observation_store(app.state()), owner, taskId, *read); !checked)
        return Verdict::refuse(std::move(checked.error()));
    return Verdict::ask();
}

}  // namespace varn::applications
