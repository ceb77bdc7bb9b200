/*
 * Turns a PNG data URL into a file in a private folder under the data directory and opens it with
 * the desktop's handler. Previews::show checks and decodes the URL, asks the limiter, then creates
 * the folder and writes the file under the mutex, keeping the kept_ list of paths it wrote and
 * unlinking the oldest beyond kKeptPreviews. The file is opened only after the lock is released.
 * remove_previews clears files with the preview name from the folder.
 */
#include "desktop/preview.hpp"

#include "core/app_state.hpp"
#include "desktop/capture_layout.hpp"
#include "util/base64.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varn::desktop {
namespace {

std::uint64_t unix_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before the epoch gives stamp 0 rather than a wrapped huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Matches names built from kPreviewPrefix and ending in ".png", the shape write_temp_image gives
// them.
bool is_preview_name(const std::string& name) { return name.starts_with(kPreviewPrefix) && name.ends_with(".png"); }

struct PreviewState : Previews {};

}  // namespace

Result<std::filesystem::path> write_temp_image(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view bytes) {
    auto stamp = unix_ms();
    // A name clash moves on to the next millisecond: a second image in the same millisecond 1700
    // gets 1701. After 1000 clashes the call gives up.
    for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
        auto path = dir / (std::string(prefix) + std::to_string(stamp) + ".png");
        // O_EXCL with O_NOFOLLOW never reuses an existing file or a link left in its place, and
        // 0600 keeps the file private.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(util::os_error_text(errno));
        }
        // A partly written file is removed so no truncated PNG is left behind.
        if (const int err = util::write_all(fd, bytes)) {
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(util::os_error_text(err));
        }
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return std::unexpected(util::os_error_text(err));
        }
        return path;
    }
    return std::unexpected(util::os_error_text(EEXIST));
}

Result<std::filesystem::path> preview_folder(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // The error is ignored here; a missing parent makes the mkdir below fail and report it.
    std::filesystem::create_directories(data_dir, ec);
    const auto dir = data_dir / kPreviewFolderName;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::os_error_text(errno));
    // Whatever stood there before must be our own folder, and private.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes a link in the folder's place fail with ELOOP, which is reported as "not a
    // directory".
    if (fd < 0) return std::unexpected(util::os_error_text(errno == ELOOP ? ENOTDIR : errno));
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (st.st_uid != ::geteuid())
        error = EPERM;
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        error = errno;
    ::close(fd);
    if (error) return std::unexpected(util::os_error_text(error));
    return dir;
}

int remove_previews(const std::filesystem::path& data_dir) {
    const auto dir = data_dir / kPreviewFolderName;
    // Opened without following a link in the folder's place: the files of
    // whatever a link points to are not ours to remove. Each file goes
    // relative to the folder opened here, never by its path again.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // No folder, or a link in its place, simply means nothing was removed.
    if (fd < 0) return 0;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> names;
    // Names are collected first, so unlinking does not change the listing while it is read.
    while (const dirent* entry = ::readdir(listing))
        if (is_preview_name(entry->d_name)) names.emplace_back(entry->d_name);
    int removed = 0;
    for (const auto& name : names)
        if (::unlinkat(::dirfd(listing), name.c_str(), 0) == 0) ++removed;
    ::closedir(listing);
    return removed;
}

Done Previews::show(const std::filesystem::path& data_dir, const std::string& data_url, const Open& open,
                    OpenLimiter::Clock::time_point now) {
    if (auto ok = check_png_data_url(data_url); !ok) return ok;
    auto bytes = util::base64_decode(std::string_view(data_url).substr(kPngDataUrlPrefix.size()));
    if (!bytes) return std::unexpected(kDataUrlUndecodable);
    // Invalid or undecodable URLs are refused before this, so they do not use up the limiter's
    // slots.
    if (!limiter_.admit(now)) return std::unexpected(std::string(kTooManyPreviews));
    std::filesystem::path path;
    {
        std::lock_guard lock(mutex_);
        auto dir = preview_folder(data_dir);
        if (!dir) return std::unexpected(std::string(kPreviewSaveFailedPrefix) + dir.error());
        auto written = write_temp_image(*dir, kPreviewPrefix, *bytes);
        if (!written) return std::unexpected(std::string(kPreviewSaveFailedPrefix) + written.error());
        path = *written;
        kept_.push_back(path);
        // The unlink result is ignored; the entry is dropped even if the file was already gone.
        while (kept_.size() > kKeptPreviews) {
            ::unlink(kept_.front().c_str());
            kept_.pop_front();
        }
    }
    // Opening happens outside the lock, so a slow handler does not hold up other previews.
    return open(path.string());
}

Previews& previews(AppState& state) { return state.feature<PreviewState>(); }

Done preview_screenshot(App& app, const std::string& data_url) {
    auto data_dir = app.data_dir();
    if (!data_dir) return std::unexpected(std::string(kPreviewSaveFailedPrefix) + data_dir.error());
    return previews(app.state()).show(*data_dir, data_url, open_path_with_shell);
}

}  // namespace varn::desktop
