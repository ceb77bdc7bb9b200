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

bool exists_following_links(const std::string& path) { return util::has_metadata(util::path_from_utf8(path)); }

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

// The refusal memories: each walks the task's recorded calls under the lock.
enum class Memory { delegation, application, session, wms };

// Nothing when no recorded call matches, else the refusal text.
std::optional<std::string> refusal_memory(App& app, const ToolCall& call, Memory memory) {
    auto tasks = task_map(app.state()).lock();
    if (!tasks) return std::string(texts::kTasksUnavailable);
    auto it = (*tasks)->find(call.taskId);
    if (it == (*tasks)->end()) return std::nullopt;
    for (const auto& [callId, saved] : it->second.calls) {
        const bool refused = saved.decision == false;
        const std::string& name = saved.request.name;
        switch (memory) {
            case Memory::delegation:
                if (is_subagent_call(saved.request.callId) && refused) return std::string(texts::kDelegationRefused);
                break;
            case Memory::application:
                if (name == call.name && refused) return std::string(texts::kAppOperationRefused);
                break;
            case Memory::session:
                if (name == "shell.session" && refused) return std::string(texts::kSessionOperationRefused);
                break;
            case Memory::wms:
                if (name == "wms.query" && (refused || (saved.result && !saved.result->success)))
                    return std::string(texts::kWmsRefused);
                break;
        }
    }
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

std::string evaluate_tool_policy(const ToolCall& call, App& app, const std::string& owner,
                                 const ToolServices& services) {
    return evaluate_tool_policy(call, read_tool_input(call.name, call.input), app, owner, services);
}

std::string evaluate_tool_policy(const ToolCall& call, const Read<ToolInput>& input, App& app, const std::string& owner,
                                 const ToolServices& services) {
    AppState& state = app.state();
    const std::string& name = call.name;
    bool subagent = false;

    if (is_subagent_call(call.callId)) {
        if (name == "fs.list" || name == "fs.read" || name == "app.list" || name == "app.inspect") {
            // Same outcome as for the agent.
        } else if (name == "fs.write" || name == "file.open" || name == "app.launch") {
            if (auto refusal = refusal_memory(app, call, Memory::delegation)) return *refusal;
            subagent = true;
        } else {
            return std::string(texts::kSubagentToolRefused);
        }
    }

    if (name == "fs.list" || name == "fs.read") {
        if (!input) return input.error();
        auto canonical = services.authorize_path(state, std::get<PathInput>(*input).path);
        if (!canonical) return canonical.error();
        return std::string(kAllow);
    }
    if (name == "file.open") {
        if (!input) return input.error();
        auto canonical = services.authorize_path(state, std::get<PathInput>(*input).path);
        if (!canonical) return canonical.error();
        // Judged on the canonical path, which is what gets opened: a link
        // named like a document may point at a program.
        if (subagent) {
            if (open_target_needs_confirmation(*canonical)) return std::string(texts::kSubagentOrdinaryDocumentsOnly);
            return std::string(kAsk);
        }
        if (is_existing_dir(*canonical)) return std::string(kAllow);
        return std::string(needs_open_confirmation(*canonical) ? kAsk : kAllow);
    }
    if (name == "fs.write") {
        if (!input) return input.error();
        const std::string& path = std::get<WriteInput>(*input).path;
        auto target = services.resolve_write_target(state, path);
        if (!target) return target.error();
        if (subagent) return std::string(kAsk);
        return std::string(exists_following_links(path) ? kAsk : kAllow);
    }
    if (name == "shell.run") {
        if (!input) return input.error();
        auto cwd = services.authorize_path(state, std::get<ShellInput>(*input).cwd);
        if (!cwd) return cwd.error();
        return std::string(kAsk);
    }
    if (name == "shell.session") {
        auto cwd = services.validate_shell_session_call(state, owner, call.taskId, call.input);
        if (!cwd) return cwd.error();
        auto operation = services.session_operation(call.input);
        if (!operation) return operation.error();
        auto folder = services.authorize_path(state, *cwd);
        if (!folder) return folder.error();
        if (*operation == SessionOperation::read || *operation == SessionOperation::stop) return std::string(kAllow);
        if (auto refusal = refusal_memory(app, call, Memory::session)) return *refusal;
        return std::string(kAsk);
    }
    if (name == "screen.capture") {
        if (!json::equal(call.input, json::Value::object())) return std::string(texts::kUnknownToolOrInput);
        return std::string(kAsk);
    }
    if (name == "wms.query") {
        auto parsed = services.parse_wms_query_input(call.input);
        if (!parsed) return parsed.error();
        if (auto refusal = refusal_memory(app, call, Memory::wms)) return *refusal;
        return std::string(kAsk);
    }
    if (name == "app.launch" || name == "app.act") {
        if (auto refusal = refusal_memory(app, call, Memory::application)) return *refusal;
        return services.app_tool_policy(app, owner, call.taskId, name, call.input);
    }
    if (name.starts_with("app.")) return services.app_tool_policy(app, owner, call.taskId, name, call.input);
    if (auto tool = services.tools.find(name); tool != services.tools.end() && tool->second.policy)
        return tool->second.policy(app, owner, call);
    return std::string(texts::kUnknownToolOrInput);
}

}  // namespace varn::agent_runtime
