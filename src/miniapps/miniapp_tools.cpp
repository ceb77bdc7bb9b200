#include "miniapps/miniapp_tools.hpp"

#include "agent_runtime/commands.hpp"
#include "agent_runtime/texts.hpp"

#include "util/path_text.hpp"

#ifdef _WIN32
#include "util/final_path.hpp"
#endif

#include <algorithm>
#include <filesystem>

namespace varn::miniapps {

namespace texts = agent_runtime::texts;
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Paths arrive as UTF-8 text and never pass through narrow text on the way
// to the file system.
std::optional<fs::path> canonical(const std::string& p) {
#ifdef _WIN32
    // The final path of the opened file or folder, as the folder grants are
    // kept: every link and junction resolved by the system itself, in the
    // same extended-length form as the roots it is compared with.
    if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
    auto c = util::final_path_of(p);
    if (!c) return std::nullopt;
    return util::path_from_utf8(*c);
#else
    std::error_code ec;
    auto c = fs::canonical(util::path_from_utf8(p), ec);
    if (ec) return std::nullopt;
    return c;
#endif
}

// The path's parent (as text) and its last component, the way the path is
// split without touching the disk; nothing for a path with no parent (empty,
// or a bare root).
struct Split {
    std::string parent;
    std::string last;
};

std::optional<Split> split_last(std::string_view p) {
#ifdef _WIN32
    // Both separators, drive and extended-length prefixes: the runtime's
    // path splits them as the system reads them.
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    const fs::path path = util::path_from_utf8(p);
    if (!path.has_relative_path()) return std::nullopt;
    return Split{util::path_to_utf8(path.parent_path()), util::path_to_utf8(path.filename())};
#else
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/") return std::nullopt;
    const auto slash = p.rfind('/');
    const std::string parent =
        slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash == 0 ? 1 : slash));
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return Split{parent, std::string(last)};
#endif
}

bool within(const fs::path& candidate, const fs::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

// The member `key` when it is a JSON string.
const std::string* text_member(const json::Value& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

Done ensure_path_in_granted_roots(const std::string& path, const std::vector<std::string>& roots) {
    fs::path candidate;
    if (!path.empty() && util::has_metadata(util::path_from_utf8(path))) {
        auto c = canonical(path);
        if (!c) return fail(texts::kFilePathUnavailable);
        candidate = *c;
    } else {
        auto split = split_last(path);
        if (!split) return fail(texts::kFilePathInvalid);
        auto c = canonical(split->parent);
        if (!c) return fail(texts::kFilePathUnavailable);
        candidate = *c;
        const std::string& last = split->last;
        if (last != ".." && last != "." && !last.empty()) candidate /= util::path_from_utf8(last);
    }
    for (const auto& root : roots) {
        auto r = canonical(root);
        if (!r) continue;
        if (within(candidate, *r)) return kOk;
    }
    return fail(texts::kPathOutsideMiniappRoots);
}

Result<std::string> path_in_miniapp_folders(const json::Value& input, const std::vector<std::string>& folders) {
    const std::string* path = text_member(input, "path");
    if (!path) return fail(texts::kMissingFilePath);
    if (auto inside = ensure_path_in_granted_roots(*path, folders); !inside) return std::unexpected(inside.error());
    return *path;
}

Done app_granted_to_miniapp(const json::Value& input, const std::vector<std::string>& applications) {
    const std::string* appId = text_member(input, "appId");
    if (!appId) return fail(texts::kMissingAppId);
    if (!contains(applications, *appId)) return fail(texts::kAppNotGrantedToMiniapp);
    return kOk;
}

void retain_by_id(json::Value& array, const std::vector<std::string>& applications) {
    json::Value kept = json::Value::array();
    for (auto& item : array) {
        const std::string* id = text_member(item, "id");
        if (id && contains(applications, *id)) kept.push_back(std::move(item));
    }
    array = std::move(kept);
}

void retain_by_app_id(json::Value& array, const std::vector<std::string>& applications) {
    json::Value kept = json::Value::array();
    for (auto& item : array) {
        const std::string* key = text_member(item, "appId");
        if (!key) key = text_member(item, "id");
        if (key && contains(applications, *key)) kept.push_back(std::move(item));
    }
    array = std::move(kept);
}

void filter_app_list_output(ToolResult& result, const std::vector<std::string>& applications) {
    json::Value output = result.output;
    if (output.is_array()) retain_by_id(output, applications);
    if (output.is_object()) {
        for (const char* key : {"apps", "applications"}) {
            auto it = output.find(key);
            if (it != output.end() && it->is_array()) retain_by_app_id(*it, applications);
        }
    }
    result.output = output;
}

Result<JsonText> miniapp_execute_tool(const ToolCall& request, const std::string& owner,
                                      const std::vector<std::string>& folders,
                                      const std::vector<std::string>& applications, const WindowLabel& window, App& app,
                                      const ToolTable& tools) {
    if (window != "main") return fail(texts::kMiniappMainWindowOnly);
    const agent_runtime::AgentTool* tool = tools.find(request.name);
    if (!tool || !tool->miniapp) return fail(texts::kMiniappToolUnsupported);
    const agent_runtime::MiniappGrants grants{folders, applications};
    if (tool->miniapp->gate)
        if (auto gate = tool->miniapp->gate(request, grants, app.state()); !gate) return std::unexpected(gate.error());
    auto result = agent_runtime::run_tool_call(request, owner, app, tools);
    if (!result) return std::unexpected(result.error());
    // The ledger keeps the whole result; only the answer is narrowed.
    if (tool->miniapp->narrow && result->success) tool->miniapp->narrow(*result, grants);
    return JsonText{agent_runtime::tool_result_to_json_text(*result)};
}

}  // namespace varn::miniapps
