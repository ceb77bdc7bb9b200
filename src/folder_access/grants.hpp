#pragma once
// The folders the user granted, their file, the commands that change them and
// the two guards every file path of pages, tools, mini-apps and shell sessions
// passes.
//
// The list lives in the state's GrantedFolders as canonical paths (realpath:
// absolute, no links). It is changed only by choose_folder and revoke_folder,
// each saving the whole list under the same lock; the guards read it under
// that lock, so none of them ever sees a half-changed list.
#include "core/app.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varn::folder_access {

using GrantList = util::Guarded<std::vector<std::string>>;

// The granted folders of the process, in grant order, held in
// AppState::feature<GrantedFolders>(); every reader takes them through
// granted_folders.
struct GrantedFolders : GrantList {};

inline GrantList& granted_folders(AppState& state) { return state.feature<GrantedFolders>(); }

// <data dir>/granted-folders.json, the data dir created first.
Result<std::filesystem::path> granted_folders_path(App& app);

// Start-up: the stored folders that still exist as folders, canonical, in
// file order. Never fails: any problem with the file gives no grants.
std::vector<std::string> load_granted_folders(App& app);

// Writes the whole list (pretty JSON array of the folders' texts).
Done save_granted_folders(App& app, const std::vector<std::string>& folders);

Result<std::vector<std::string>> list_grants(AppState& state);

// Shows the folder picker and answers through `done` (exactly once): the
// granted folder's text, nothing when the user cancelled, or the error text.
void choose_folder(App& app, AppState& state, std::function<void(Result<std::optional<std::string>>)> done);

Done revoke_folder(const std::string& path, App& app, AppState& state);

// An existing path inside a granted folder, canonical; or the refusal text.
Result<std::string> authorize_path(GrantList& grants, const std::string& path);

// Where a write of `path` lands inside a granted folder; or the refusal text.
Result<std::string> resolve_write_target(GrantList& grants, const std::string& path);

// The guards' answers together with the granted folder that holds them, so
// the file operations can open the answer relative to that folder.
struct Placed {
    std::string path;   // canonical
    std::string grant;  // the granted folder it lies in
};
Result<Placed> authorize_placed(GrantList& grants, const std::string& path);
Result<Placed> resolve_write_placed(GrantList& grants, const std::string& path);

}  // namespace varn::folder_access
