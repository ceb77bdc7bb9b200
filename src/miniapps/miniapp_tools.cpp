#include "miniapps/miniapp_tools.hpp"

#include "agent_runtime/commands.hpp"
#include "agent_runtime/texts.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace varn::miniapps {

namespace texts = agent_runtime::texts;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<fs::path> canonical(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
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
    struct stat st{};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        auto c = canonical(path);
        if (!c) return fail(texts::kFilePathUnavailable);
        candidate = *c;
    } else {
        std::string_view p = path;
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (p.empty() || p == "/") return fail(texts::kFilePathInvalid);
        const auto slash = p.rfind('/');
        const std::string parent = slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash == 0 ? 1 : slash));
        const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
        auto c = canonical(parent);
        if (!c) return fail(texts::kFilePathUnavailable);
        candidate = *c;
        if (last != ".." && last != "." && !last.empty()) candidate /= std::string(last);
    }
    for (const auto& root : roots) {
        auto r = canonical(root);
        if (!r) continue;
        if (within(candidate, *r)) return kOk;
    }
    return fail(texts::kPathOutsideMiniappRoots);
}

Done check_miniapp_grants(const ToolCall& request, const std::vector<std::string>& folders,
                          const std::vector<std::string>& applications, AppState& state,
                          const ToolServices& services) {
    const std::string& name = request.name;
    if (name == "fs.list" || name == "fs.read" || name == "file.open" || name == "fs.write") {
        const std::string* path = text_member(request.input, "path");
        if (!path) return fail(texts::kMissingFilePath);
        if (auto inside = ensure_path_in_granted_roots(*path, folders); !inside) return inside;
        auto granted = name == "fs.write" ? services.resolve_write_target(state, *path)
                                          : services.authorize_path(state, *path);
        if (!granted) return std::unexpected(granted.error());
        return kOk;
    }
    if (name == "app.launch" || name == "app.inspect" || name == "app.act") {
        const std::string* appId = text_member(request.input, "appId");
        if (!appId) return fail(texts::kMissingAppId);
        if (!contains(applications, *appId)) return fail(texts::kAppNotGrantedToMiniapp);
        return kOk;
    }
    if (name == "wms.query") {
        auto parsed = services.parse_wms_query_input(request.input);
        if (!parsed) return std::unexpected(parsed.error());
        return kOk;
    }
    if (name == "app.list") return kOk;
    return fail(texts::kMiniappToolUnsupported);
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
                                      const std::vector<std::string>& applications, const WindowLabel& window,
                                      App& app, const ToolServices& services) {
    if (window != "main") return fail(texts::kMiniappMainWindowOnly);
    if (auto gate = check_miniapp_grants(request, folders, applications, app.state(), services); !gate)
        return std::unexpected(gate.error());
    auto result = agent_runtime::run_tool_call(request, owner, app, services);
    if (!result) return std::unexpected(result.error());
    // The ledger keeps the full list; only the answer is narrowed.
    if (request.name == "app.list" && result->success) filter_app_list_output(*result, applications);
    return JsonText{agent_runtime::tool_result_to_json_text(*result)};
}

}  // namespace varn::miniapps
