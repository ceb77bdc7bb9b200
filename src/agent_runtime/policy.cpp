/*
 * Decides whether one tool call is allowed, asked about or refused. evaluate_tool_policy looks up
 * the call's row by name and, for a call whose callId starts with "sub-", applies the subagent
 * rules first: an unknown tool or a refused row refuses at once, and a delegated row first checks
 * the delegation memory. After that, an unknown tool or a row without a policy is refused,
 * unreadable input is refused for rows marked malformed, and every other case goes to the row's
 * own policy. Both memories take the task-map lock, so none of these may be entered with it held.
 */
#include "agent_runtime/policy.hpp"

#include "agent_runtime/texts.hpp"

namespace varn::agent_runtime {

namespace {

// The delegation memory: any subagent call of the task that the user refused.
std::optional<std::string> delegation_refused(App& app, const ToolCall& call) {
    auto tasks = native_task_store(app.state()).lock();
    // An unusable task map comes back as a refusal text, not as nothing, so the delegated call is
    // refused instead of let through.
    if (!tasks) return std::string(texts::kTasksUnavailable);
    auto it = (*tasks)->find(call.taskId);
    if (it == (*tasks)->end()) return std::nullopt;
    // A refusal of any subagent call in the task counts, whatever tool it named; `decision ==
    // false` matches only a recorded refusal, so an undecided call (no decision) never matches.
    for (const auto& [callId, saved] : it->second.calls)
        if (is_subagent_call(saved.request.callId) && saved.decision == false)
            return std::string(texts::kDelegationRefused);
    return std::nullopt;
}

}  // namespace

bool is_subagent_call(std::string_view callId) { return callId.starts_with("sub-"); }

std::optional<std::string> remembered_refusal(const ToolContext& context, std::string_view refusal, bool failures) {
    const ToolCall& call = context.call;
    auto tasks = native_task_store(context.app.state()).lock();
    if (!tasks) return std::string(texts::kTasksUnavailable);
    auto it = (*tasks)->find(call.taskId);
    if (it == (*tasks)->end()) return std::nullopt;
    for (const auto& [callId, saved] : it->second.calls) {
        if (saved.request.name != call.name) continue;
        // With `failures`, a recorded call whose result has success false also counts; a call
        // still running or without a result does not.
        if (saved.decision == false || (failures && saved.result && !saved.result->success))
            return std::string(refusal);
    }
    return std::nullopt;
}

Verdict evaluate_tool_policy(const ToolCall& call, const ToolReading& input, App& app, const std::string& owner,
                             const ToolTable& tools, std::any* found) {
    const AgentTool* tool = tools.judge(call.name);
    bool delegated = false;
    if (is_subagent_call(call.callId)) {
        // A tool name that finds no row is handled as a refused subagent tool, so it never reaches
        // the checks below.
        switch (tool ? tool->subagent : Subagent::refused) {
            case Subagent::refused:
                return Verdict::refuse(std::string(texts::kSubagentToolRefused));
            case Subagent::as_agent:
                break;
            case Subagent::delegated:
                // Before anything of the call is read.
                if (auto refusal = delegation_refused(app, call)) return Verdict::refuse(std::move(*refusal));
                delegated = true;
                break;
        }
    }
    if (!tool || !tool->policy) return Verdict::refuse(std::string(texts::kUnknownToolOrInput));
    // Only rows marked malformed refuse on an unreadable reading here; for the others the reading
    // error reaches their policy inside the ToolContext.
    if (!input && tool->unreadable == Unreadable::malformed) return Verdict::refuse(input.error().text);
    return tool->policy(ToolContext{app, call, owner, input, delegated, found});
}

}  // namespace varn::agent_runtime
