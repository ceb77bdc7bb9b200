#include "folder_access/grants.hpp"

#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "json/json.hpp"
#include "util/path_text.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace varn::folder_access {

namespace {

bool is_directory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(native_path(path), ec);
}

// The entries of a grant file that parses: every string of one JSON array
// with nothing after it; nothing when anything else stands there.
std::optional<std::vector<std::string>> parse_grant_file(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return std::nullopt;
        entries.push_back(item.get<std::string>());
    }
    return entries;
}

// The entry as it goes into the list: its canonical form when that is the
// same path, so the guards see a granted folder. Otherwise the stored text
// itself, which keeps the grant in the file and grants nothing while it
// stays so: a canonical path never lies inside a path that is missing, is
// relative, or leads through a link (a folder swapped for a link to another
// folder would otherwise be granted at the link's target).
std::string list_entry(const std::string& stored) {
    auto canonical = canonicalize(stored);
    const char* why = nullptr;
    if (!canonical) {
        why = "cannot be opened now";
    } else if (!same_path(*canonical, stored)) {
        why = "now leads to another folder and is not granted";
    } else if (!is_directory(*canonical)) {
        why = "is not a folder now";
    }
    if (why) std::fprintf(stderr, "granted folder %s %s; kept until revoked\n", path_text(stored).c_str(), why);
    return canonical && same_path(*canonical, stored) ? std::move(*canonical) : stored;
}

// Saves `next` and only then makes it the live list, so the list and the
// file change together or not at all.
Done commit(App& app, std::vector<std::string>& live, std::vector<std::string> next) {
    auto saved = save_granted_folders(app, next);
    if (!saved) return saved;
    live = std::move(next);
    return kOk;
}

}  // namespace

Result<std::filesystem::path> granted_folders_path(App& app) {
    auto dir = app.data_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(util::os_error_text(ec.value()));
    return *dir / kGrantFileName;
}

std::vector<std::string> load_granted_folders(App& app) {
    std::vector<std::string> kept;
    auto file = granted_folders_path(app);
    if (!file) return kept;
    const auto stored = util::read_state_file(*file, kGrantFileMaxBytes);
    if (stored.status == util::StateFileStatus::missing) return kept;
    std::optional<std::vector<std::string>> entries;
    std::string reason = stored.reason;
    if (stored.status == util::StateFileStatus::ok) {
        entries = parse_grant_file(stored.bytes);
        if (!entries) reason = "not a JSON array of folder paths";
    }
    if (!entries) {
        // Out of the next save's way, so that no grant or revoke writes a
        // short list over grants that may still be recovered from it.
        const auto moved = util::set_aside_state_file(*file);
        const std::string where =
            moved ? "moved aside to " + util::path_to_utf8(*moved) : "it could not be moved aside";
        std::fprintf(stderr, "%s is damaged (%s); %s; starting with no folder grants\n",
                     util::path_to_utf8(*file).c_str(), reason.c_str(), where.c_str());
        return kept;
    }
    for (const auto& entry : *entries) kept.push_back(list_entry(entry));
    return kept;
}

Done save_granted_folders(App& app, const std::vector<std::string>& folders) {
    std::string bytes;
    try {
        json::Value array = json::Value::array();
        for (const auto& folder : folders) array.push_back(path_text(folder));
        bytes = array.dump(2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    auto file = granted_folders_path(app);
    if (!file) return fail(file.error());
    if (auto error = util::replace_state_file(*file, bytes)) return fail(std::move(*error));
    return kOk;
}

Result<std::vector<std::string>> list_grants(AppState& state) {
    auto grants = granted_folders(state).lock();
    if (!grants) return fail(kGrantsUnavailable);
    std::vector<std::string> out;
    out.reserve((*grants)->size());
    for (const auto& folder : **grants) out.push_back(path_text(folder));
    return out;
}

// Where the picker opens: beside the folder granted last, so the next one is
// near at hand; empty (the home folder) when there is none or its parent is
// gone.
static std::string picker_start(AppState& state) {
    std::string last;
    if (auto grants = granted_folders(state).lock(); grants && !(*grants)->empty()) last = (*grants)->back();
    if (last.empty()) return "";
    const std::filesystem::path parent = util::path_from_utf8(last).parent_path();
    return util::is_directory(parent) ? util::path_to_utf8(parent) : "";
}

void choose_folder(App& app, AppState& state, std::function<void(Result<std::optional<std::string>>)> done) {
    auto chosen = [&app, &state, done = std::move(done)](std::optional<std::string> picked) {
        Result<std::optional<std::string>> answer = std::optional<std::string>{};
        try {
            answer = [&]() -> Result<std::optional<std::string>> {
                if (!picked) return std::optional<std::string>{};
                auto canonical = canonicalize(*picked);
                if (!canonical) return fail(kCannotAccessChosenPrefix + canonical.error());
                if (!is_directory(*canonical)) return fail(kChooseAFolder);
                auto grants = granted_folders(state).lock();
                if (!grants) return fail(kGrantsUnavailable);
                for (const auto& folder : **grants) {
                    if (same_path(folder, *canonical)) return std::optional<std::string>{path_text(folder)};
                }
                std::vector<std::string> next = **grants;
                next.push_back(*canonical);
                if (auto saved = commit(app, **grants, std::move(next)); !saved) return fail(saved.error());
                return std::optional<std::string>{path_text(*canonical)};
            }();
        } catch (const std::exception& e) {
            answer = fail(e.what());
        }
        done(std::move(answer));
    };
    app.dialogs().choose_folder(kChooseFolderTitle, picker_start(state), std::move(chosen));
}

Done revoke_folder(const std::string& path, App& app, AppState& state) {
    auto grants = granted_folders(state).lock();
    if (!grants) return fail(kGrantsUnavailable);
    std::vector<std::string> next = **grants;
    std::erase_if(next, [&](const std::string& folder) { return same_path(folder, path); });
    return commit(app, **grants, std::move(next));
}

Result<Placed> authorize_placed(GrantList& list, const std::string& path) {
    auto canonical = canonicalize(path);
    if (!canonical) return fail(kCannotAccessPrefix + canonical.error());
    auto grants = list.lock();
    if (!grants) return fail(kGrantsUnavailable);
    for (const auto& folder : **grants) {
        if (!path_starts_with(*canonical, folder)) continue;
        // A path strictly inside the entry shows it is a folder now; the
        // entry itself may have become a file since it was granted.
        if (same_path(*canonical, folder) && !is_directory(*canonical)) continue;
        return Placed{std::move(*canonical), folder};
    }
    return fail(kPathNotGranted);
}

Result<Placed> resolve_write_placed(GrantList& list, const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(kCannotAccessTargetFolderPrefix + std::string(kNulInPath));
    auto parent = parent_path(path);
    if (!parent) return fail(kInvalidFilePath);
    auto canonical_parent = canonicalize(*parent);
    if (!canonical_parent) return fail(kCannotAccessTargetFolderPrefix + canonical_parent.error());
    auto grants = list.lock();
    if (!grants) return fail(kGrantsUnavailable);
    const std::string* parent_grant = nullptr;
    for (const auto& folder : **grants) {
        if (path_starts_with(*canonical_parent, folder)) {
            parent_grant = &folder;
            break;
        }
    }
    if (parent_grant == nullptr) return fail(kTargetFolderNotGranted);
    // A path ending in ".." names a folder above, never a file to write,
    // whatever it resolves to.
    auto name = file_name(path);
    if (!name) return fail(kInvalidFileName);
    std::error_code ec;
    if (std::filesystem::exists(native_path(path), ec)) {
        // Something exists there: wherever its links lead decides.
        auto target = canonicalize(path);
        if (!target) return fail(kCannotVerifyTargetPrefix + target.error());
        for (const auto& folder : **grants) {
            if (path_starts_with(*target, folder)) return Placed{std::move(*target), folder};
        }
        return fail(kTargetLinksOutside);
    }
    return Placed{join_path(*canonical_parent, *name), *parent_grant};
}

Result<std::string> authorize_path(GrantList& grants, const std::string& path) {
    auto placed = authorize_placed(grants, path);
    if (!placed) return fail(placed.error());
    return std::move(placed->path);
}

Result<std::string> resolve_write_target(GrantList& grants, const std::string& path) {
    auto placed = resolve_write_placed(grants, path);
    if (!placed) return fail(placed.error());
    return std::move(placed->path);
}

}  // namespace varn::folder_access
