/*
 * Wires folder access. A start-up step loads the user's folder grants into the shared state. The
 * path, listing, reading, writing and opening services work against the app state: two of them
 * take the grants holder directly, the rest the whole state.
 */
#include "app/install/folder_access.hpp"

#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"

#include <string>
#include <utility>
#include <vector>

namespace varn::folder_access {

void install_folder_access(StartupSteps& steps) {
    // The user's folder grants, in canonical form; never fails.
    steps.at_start.push_back([](App& app) {
        // The grants are loaded before the lock is taken, so the read does not happen under the
        // lock.
        std::vector<std::string> folders = load_granted_folders(app);
        // When lock() gives nothing, the loaded folders are dropped and the held grants stay as
        // they were.
        if (auto granted = granted_folders(app.state()).lock()) **granted = std::move(folders);
    });
}

void install_folder_tools(agent_runtime::ToolServices& services) {
    services.authorize_path = [](AppState& state, const std::string& path) {
        return authorize_path(granted_folders(state), path);
    };
    services.resolve_write_target = [](AppState& state, const std::string& path) {
        return resolve_write_target(granted_folders(state), path);
    };
    services.list_directory = [](AppState& state, const std::string& path) -> Result<json::Value> {
        // A listing error moves through as is; the entries become JSON through entries_value.
        auto entries = list_directory(path, state);
        if (!entries) return std::unexpected(std::move(entries.error()));
        return entries_value(*entries);
    };
    services.read_text_file = [](AppState& state, const std::string& path) { return read_text_file(path, state); };
    // The overwrite flag is passed through to the guarded write unchanged.
    services.write_file_guarded = [](AppState& state, const std::string& path, const std::string& content,
                                     bool overwrite) { return write_file_guarded(path, content, overwrite, state); };
    services.open_local_file = [](AppState& state, const std::string& path) { return open_local_file(path, state); };
}

}  // namespace varn::folder_access

namespace varn::wirings {

// Its start-up step loads the grants, last.
extern const FeatureWiring folder_access{.order = kFolderGrantsOrder, .install = [](Wiring& w) {
                                             varn::folder_access::install_folder_access(w.steps);
                                             varn::folder_access::install_folder_tools(*w.services);
                                         }};

}  // namespace varn::wirings
