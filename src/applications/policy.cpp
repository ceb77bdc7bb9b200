/*
 * Judges an application tool call in two steps. read_app_tool_input turns the raw input into the
 * variant alternative for the tool. app_tool_policy then checks it: list is allowed once the
 * owner's grant file path resolves, launch and inspect verify the grant, and act also validates
 * its observation. A verified grant goes out through the optional pointer with its program still
 * open.
 */
#include "applications/policy.hpp"

#include "applications/observation_store.hpp"
#include "applications/texts.hpp"

namespace varn::applications {

using agent_runtime::Verdict;

Result<AppToolInput> read_app_tool_input(AppTool tool, const json::Value& input) {
    switch (tool) {
        case AppTool::list:
            // Only an empty object passes: [] or {"x":1} are refused.
            if (!input.is_object() || !input.empty()) return std::unexpected(std::string(kAppToolInputInvalid));
            return AppToolInput{};
        case AppTool::launch:
        case AppTool::inspect:
            if (auto read = app_input_from_json(input))
                return AppToolInput{std::move(*read)};
            else
                return std::unexpected(std::move(read.error()));
        case AppTool::act:
            // act leaves the switch and is read below, so every path of the function returns.
            break;
    }
    if (auto read = act_input_from_json(input))
        return AppToolInput{std::move(*read)};
    else
        return std::unexpected(std::move(read.error()));
}

Verdict app_tool_policy(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                        const AppToolInput& input, std::optional<VerifiedGrant>* verified) {
    const auto keep = [verified](VerifiedGrant grant) {
        if (verified) *verified = std::move(grant);
    };
    if (tool == AppTool::list) {
        if (auto path = app_grant_file_path(app, owner); !path) return Verdict::refuse(std::move(path.error()));
        return Verdict::allow();
    }
    if (tool == AppTool::launch || tool == AppTool::inspect) {
        // std::get expects input read by read_app_tool_input for this same tool; any other
        // alternative throws std::bad_variant_access.
        const AppInput& read = std::get<AppInput>(input);
        bool launch = tool == AppTool::launch;
        // A processId is meaningful only for inspect, so a launch that carries one is refused.
        if (launch && read.processId) return Verdict::refuse(std::string(kLaunchTakesNoProcess));
        // need_control is true for inspect and false for launch, so starting a program needs only
        // the grant, while reading its windows needs control.
        auto grant = open_verified_grant(app, owner, read.appId, !launch);
        if (!grant) return Verdict::refuse(std::move(grant.error()));
        keep(std::move(*grant));
        return launch ? Verdict::ask() : Verdict::allow();
    }
    // Acting on a window.
    const ActInput& read = std::get<ActInput>(input);
    // The grant, which must include control, is verified before the observation; only when both
    // pass is it handed to the caller.
    auto grant = open_verified_grant(app, owner, read.appId, true);
    if (!grant) return Verdict::refuse(std::move(grant.error()));
    if (auto checked = validate_app_act(observation_store(app.state()), owner, taskId, read); !checked)
        return Verdict::refuse(std::move(checked.error()));
    keep(std::move(*grant));
    return Verdict::ask();
}

}  // namespace varn::applications
