#include "agent_runtime/policy.hpp"

#include "agent_runtime/texts.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>

namespace varn::agent_runtime {

namespace {

constexpr std::array<std::string_view, 26> kOrdinaryDocuments = {
    "md",  "txt", "log", "csv", "tsv",  "yml",  "pdf",  "png",  "jpg",  "gif",  "bmp",  "odt",  "ods",
    "rtf", "mp3", "wav", "mp4", "json", "yaml", "toml", "jpeg", "webp", "docx", "xlsx", "pptx", "markdown",
};

bool is_existing_dir(const std::string& path) { return util::is_directory(util::path_from_utf8(path)); }

// Windows separates with "\" as well, so "C:\d\.txt" is the name ".txt".
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && kSeparators.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
    auto slash = path.find_last_of(kSeparators);
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The delegation memory: any subagent call of the task that the user refused.
std::optional<std::string> delegation_refused(App& app, const ToolCall& call) {
    auto tasks = native_task_store(app.state()).lock();
    if (!tasks) return std::string(texts::kTasksUnavailable);
    auto it = (*tasks)->find(call.taskId);
    if (it == (*tasks)->end()) return std::nullopt;
    for (const auto& [callId, saved] : it->second.calls)
        if (is_subagent_call(saved.request.callId) && saved.decision == false)
            return std::string(texts::kDelegationRefused);
    return std::nullopt;
}

}  // namespace

bool is_subagent_call(std::string_view callId) { return callId.starts_with("sub-"); }

bool needs_open_confirmation(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name == "..") return true;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return true;
    const std::string_view ext = name.substr(dot + 1);
    if (!util::is_valid_utf8(ext)) return true;
    const std::string lower = util::ascii_lower(ext);
    return std::find(kOrdinaryDocuments.begin(), kOrdinaryDocuments.end(), lower) == kOrdinaryDocuments.end();
}

bool open_target_needs_confirmation(const std::string& path) {
    if (is_existing_dir(path)) return false;
    return needs_open_confirmation(path);
}

std::optional<std::string> remembered_refusal(const ToolContext& context, std::string_view refusal, bool failures) {
    const ToolCall& call = context.call;
    auto tasks = native_task_store(context.app.state()).lock();
    if (!tasks) return std::string(texts::kTasksUnavailable);
    auto it = (*tasks)->find(call.taskId);
    if (it == (*tasks)->end()) return std::nullopt;
    for (const auto& [callId, saved] : it->second.calls) {
        if (saved.request.name != call.name) continue;
        if (saved.decision == false || (failures && saved.result && !saved.result->success))
            return std::string(refusal);
    }
    return std::nullopt;
}

std::string evaluate_tool_policy(const ToolCall& call, App& app, const std::string& owner, const ToolTable& tools) {
    return evaluate_tool_policy(call, tools.read_input(call), app, owner, tools);
}

std::string evaluate_tool_policy(const ToolCall& call, const Result<ToolInput>& input, App& app,
                                 const std::string& owner, const ToolTable& tools) {
    const AgentTool* tool = tools.judge(call.name);
    bool delegated = false;
    if (is_subagent_call(call.callId)) {
        switch (tool ? tool->subagent : Subagent::refused) {
            case Subagent::refused:
                return std::string(texts::kSubagentToolRefused);
            case Subagent::as_agent:
                break;
            case Subagent::delegated:
                // Before anything of the call is read.
                if (auto refusal = delegation_refused(app, call)) return *refusal;
                delegated = true;
                break;
        }
    }
    if (!tool || !tool->policy) return std::string(texts::kUnknownToolOrInput);
    if (!input) return input.error();
    return tool->policy(ToolContext{app, call, owner, *input, delegated});
}

}  // namespace varn::agent_runtime
