#include "folder_access/grants.hpp"

#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "json/json.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace varn::folder_access {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces `file` with `bytes`. Crash model: until the rename, the old file
// is untouched and a crash leaves at most a stale temporary beside it (the
// next save replaces it); the rename swaps in a file whose bytes were
// already flushed, so the file holds either the old list or the new one,
// never a torn or empty one. The directory is flushed so the rename itself
// survives a power cut.
std::optional<std::string> replace_file(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path temp = file.string() + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::os_error_text(errno);
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return util::os_error_text(e);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return util::os_error_text(e);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return util::os_error_text(e);
    }
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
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
    auto text = read_whole_file(*file);
    if (!text) return kept;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array()) return kept;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
    }
    for (const auto& item : *parsed) {
        auto canonical = canonicalize(item.get<std::string>());
        if (!canonical || !is_directory(*canonical)) continue;
        kept.push_back(std::move(*canonical));
    }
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
    if (auto error = replace_file(*file, bytes)) return fail(std::move(*error));
    return kOk;
}

Result<std::vector<std::string>> list_grants(AppState& state) {
    auto grants = state.granted_folders.lock();
    if (!grants) return fail(kGrantsUnavailable);
    std::vector<std::string> out;
    out.reserve((*grants)->size());
    for (const auto& folder : **grants) out.push_back(path_text(folder));
    return out;
}

void choose_folder(App& app, AppState& state, std::function<void(Result<std::optional<std::string>>)> done) {
    app.dialogs().choose_folder([&app, &state, done = std::move(done)](std::optional<std::string> picked) {
        Result<std::optional<std::string>> answer = std::optional<std::string>{};
        try {
            answer = [&]() -> Result<std::optional<std::string>> {
                if (!picked) return std::optional<std::string>{};
                auto canonical = canonicalize(*picked);
                if (!canonical) return fail(kCannotAccessChosenPrefix + canonical.error());
                if (!is_directory(*canonical)) return fail(kChooseAFolder);
                auto grants = state.granted_folders.lock();
                if (!grants) return fail(kGrantsUnavailable);
                for (const auto& folder : **grants) {
                    if (same_path(folder, *canonical)) return std::optional<std::string>{path_text(folder)};
                }
                (*grants)->push_back(*canonical);
                auto saved = save_granted_folders(app, **grants);
                if (!saved) {
                    // The user was told the grant failed, so it must not
                    // quietly hold until the program ends.
                    (*grants)->pop_back();
                    return fail(saved.error());
                }
                return std::optional<std::string>{path_text(*canonical)};
            }();
        } catch (const std::exception& e) {
            answer = fail(e.what());
        }
        done(std::move(answer));
    });
}

Done revoke_folder(const std::string& path, App& app, AppState& state) {
    auto grants = state.granted_folders.lock();
    if (!grants) return fail(kGrantsUnavailable);
    std::erase_if(**grants, [&](const std::string& folder) { return same_path(folder, path); });
    return save_granted_folders(app, **grants);
}

Result<Placed> authorize_placed(GrantList& list, const std::string& path) {
    auto canonical = canonicalize(path);
    if (!canonical) return fail(kCannotAccessPrefix + canonical.error());
    auto grants = list.lock();
    if (!grants) return fail(kGrantsUnavailable);
    for (const auto& folder : **grants) {
        if (path_starts_with(*canonical, folder)) return Placed{std::move(*canonical), folder};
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
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Something exists there: wherever its links lead decides.
        auto target = canonicalize(path);
        if (!target) return fail(kCannotVerifyTargetPrefix + target.error());
        for (const auto& folder : **grants) {
            if (path_starts_with(*target, folder)) return Placed{std::move(*target), folder};
        }
        return fail(kTargetLinksOutside);
    }
    auto name = file_name(path);
    if (!name) return fail(kInvalidFileName);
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
