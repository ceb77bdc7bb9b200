// The test build's operations: small stand-ins whose timing the driver tests
// control through real files instead of clocks.
#include "varn_invoke_ops.hpp"

#include "folder_access/grants.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace varn;

namespace {

// Waits for a file to appear (another call creates it); false after a
// generous limit so a broken driver fails the test instead of hanging it.
bool wait_for_file(const std::string& path) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

void install_driver_operations(OperationTable& ops, StartupSteps& steps) {
    ops = page_commands(Wiring{}).unavailable();
    steps.at_start.push_back([](App& app) {
        auto dir = app.data_dir();
        **varn::folder_access::granted_folders(app.state()).lock() =
            std::vector<std::string>{dir ? (*dir / "granted").string() : std::string("?")};
    });
    ops.replace("list_grants", [](AppState& state) -> Result<FolderList> {
        auto grants = varn::folder_access::granted_folders(state).lock();
        if (!grants) return std::unexpected(std::string("本地文件权限状态不可用"));
        return **grants;
    });
    // Inline: reads nothing, answers the path it was given.
    ops.replace("read_text_file", [](std::string path, AppState&) -> Result<std::string> { return "text of " + path; });
    // Inline: really writes the file, so a running task can see it.
    ops.replace("write_text_file", [](std::string path, std::string content, AppState&) -> Done {
        if (content == "throw") throw std::runtime_error("fake write failed");
        std::ofstream(path) << content;
        return kOk;
    });
    // Task: waits until the path exists, then answers a record.
    ops.replace("list_directory", [](std::string path, AppState&) -> Result<JsonText> {
        const bool seen = wait_for_file(path);
        return JsonText{std::string("{\"seen\":") + (seen ? "true" : "false") +
                        ",\"path\":" + json::dump(json::Value(path)) + "}"};
    });
    // Task: "fail" answers its owner as the failure text.
    ops.replace("wms_connection",
                [](std::string owner, std::string operation, std::optional<std::string> code,
                   WindowLabel window) -> Result<json::Value> {
                    if (operation == "fail") return std::unexpected(owner);
                    return json::Value{{"owner", owner},
                                       {"operation", operation},
                                       {"code", code ? json::Value(*code) : nullptr},
                                       {"window", window}};
                });
}

// The fake operations talk to no service.
std::expected<void, std::string> prepare_driver_state(AppState&) { return {}; }
