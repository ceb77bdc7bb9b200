#include "agent_runtime/commands.hpp"
#include "agent_runtime/device_name.hpp"
#include "agent_runtime/texts.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

namespace varn::agent_runtime {

namespace {

constexpr std::string_view kDeviceIdFile = "tarvo-device-id.txt";
// A valid id is at most 180 bytes; anything this long is no id file.
constexpr std::size_t kDeviceIdFileMaxBytes = 64 * 1024;

}  // namespace

Result<json::Value> agent_device_info(App& app, const ToolTable& tools) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto path = *dir / std::string(kDeviceIdFile);

    std::string id;
    const auto stored = util::read_state_file(path, kDeviceIdFileMaxBytes);
    if (stored.status == util::StateFileStatus::ok && util::is_valid_utf8(stored.bytes)) {
        std::string_view trimmed = util::trim_unicode_whitespace(stored.bytes);
        if (is_valid_id(trimmed)) id = std::string(trimmed);
    }
    if (id.empty()) {
        // A pipe, a device or a folder under the name is kept aside rather
        // than left to stand in the way of the new id.
        if (stored.status == util::StateFileStatus::damaged) (void)util::set_aside_state_file(path);
        id = "tarvo-" + std::to_string(now_unix_ms()) + "-" + std::to_string(current_process_id());
        if (auto error = util::replace_state_file(path, id)) return std::unexpected(std::move(*error));
    }

    json::Value info = json::Value::object();
    info["appAutomationVersion"] = 1;
    info["appVersion"] = std::string(texts::kAppVersion);
    json::Value capabilities = json::Value::array();
    for (const std::string& tool : tools.capabilities()) capabilities.push_back(tool);
    // The page's worker runs these itself, over the mini-app tool calls.
    for (const char* miniapp_tool : {"miniapp.list", "miniapp.invoke"}) capabilities.push_back(miniapp_tool);
    info["capabilities"] = std::move(capabilities);
    info["deviceId"] = id;
    info["localRuntimeVersion"] = 1;
    info["name"] = computer_name() + std::string(texts::kDeviceNameSuffix);
    info["platform"] = std::string(platform_name());
    info["shellInputVersion"] = 1;
    info["shellPromptVersion"] = 1;
    info["shellSessionVersion"] = 1;
    info["subagentExecutionVersion"] = 1;
    return info;
}

}  // namespace varn::agent_runtime
