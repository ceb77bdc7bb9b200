#pragma once
// The user's application grants: one JSON file per signed-in account in the
// application data directory, each grant naming one executable by its
// canonical path and the SHA-256 of its bytes. Nothing is cached: every use
// reads the file and hashes the executable again.
#include "core/app.hpp"
#include "json/json.hpp"
#include "util/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varn::applications {

struct Grant {
    std::string id;        // sha256 hex of owner ":" path ":" sha256
    std::string name;      // file name without extension
    std::string path;      // canonical path of the executable
    std::string sha256;    // hex digest of the executable when granted
    bool control = false;  // true: windows may be read and operated
};

// {"control", "id", "name", "path", "sha256"}
json::Value grant_to_json(const Grant& grant);
// The grant file's content: a two-space indented array whose objects keep
// the keys in the order id, name, path, sha256, control.
std::string grant_file_text(const std::vector<Grant>& grants);
// Strict reading of a grant file's content; nothing on any fault.
std::optional<std::vector<Grant>> parse_grant_file(std::string_view text);

// Opens a program for reading without waiting (a FIFO or a device put in its
// place would otherwise hold the caller); -1 with errno on failure.
int open_program(const std::filesystem::path& path);

// Hex SHA-256 of the file's bytes, or the system's error text.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// True for a file name that is a command interpreter or a launcher of other
// programs (compared after ASCII lower-casing).
bool is_command_interpreter(std::string_view file_name);
// True for an existing regular file (links followed) that is no command
// interpreter and is a program: on Linux executable with the ELF magic, on
// Windows named with the extension "exe" (in any ASCII case).
bool is_grantable_program(const std::filesystem::path& path);
// The same test on an open descriptor of the file named `path`.
bool is_grantable_descriptor(int fd, const std::filesystem::path& path);

// The chosen program's path with every link resolved (on Windows the
// extended-length form of the final path query), or the error's text.
Result<std::filesystem::path> canonical_program_path(const std::string& chosen);
// A path as pages and grant files show it: invalid parts become U+FFFD.
std::string program_path_text(const std::filesystem::path& path);

// Serialises rewrites of the per-owner grant files, for the process.
struct GrantFileLock {
    std::mutex mutex;
};

inline std::mutex& grant_file_lock(AppState& state) { return state.feature<GrantFileLock>().mutex; }

Result<std::filesystem::path> app_grant_file_path(App& app, const std::string& owner);
Result<std::vector<Grant>> load_app_grants(App& app, const std::string& owner);
Result<void> save_app_grants(App& app, const std::string& owner, const std::vector<Grant>& grants);
// A grant verified against its executable, with the executable still open:
// what was tested and hashed is what a launch of it runs.
struct VerifiedGrant {
    Grant grant;
    std::shared_ptr<const util::Fd> program;
};

// The grant `id` of the owner, verified against its executable as it is now.
Result<VerifiedGrant> open_verified_grant(App& app, const std::string& owner, const std::string& id, bool need_control);
// The same, the executable closed again.
Result<Grant> find_verified_grant(App& app, const std::string& owner, const std::string& id, bool need_control);

// Wall-clock milliseconds since 1970; 0 before that.
std::uint64_t unix_time_ms();

// ---- Page commands ----
Result<json::Value> list_app_grants(App& app, const std::string& owner, const std::string& window);
// Blocks on the two dialogs: call it from a worker thread, never the main one.
Result<json::Value> choose_application(App& app, const std::string& owner, const std::string& window);
Result<void> revoke_application(App& app, const std::string& owner, const std::string& id, const std::string& window);

// The confirmation text shown before a program is granted.
std::string confirmation_text(const std::string& name, const std::string& path);

}  // namespace varn::applications
