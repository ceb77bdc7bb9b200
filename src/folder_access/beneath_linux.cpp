/*
 * Opens paths below a folder descriptor on Linux so that resolution cannot leave that folder. When
 * the kernel offers openat2 it does the work in one call with resolve restrictions; otherwise, or
 * when the test switch is on, a walk opens one component at a time with O_NOFOLLOW from the
 * previous one. The first ENOSYS from openat2 sets a process-wide flag, so every later call goes
 * straight to the walk. Both routes report a refused way out as EXDEV and every other failure as
 * the plain errno.
 */
#include "folder_access/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varn::folder_access {

namespace {

// Set only by use_component_walk_for_test; atomic because any thread may open files.
std::atomic<bool> g_walk_only{false};
// Sticky: once openat2 has answered ENOSYS it is never tried again in this process.
std::atomic<bool> g_openat2_missing{false};

// EAGAIN is retried a bounded number of times, then returned to the caller as an error.
constexpr int kEagainRetries = 16;

// Nothing or an errno; ENOSYS when the kernel lacks openat2.
Opened openat2_beneath(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is given, so the mode is dropped
    // otherwise.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        // The kernel could not rule out an escape through a concurrent
        // rename; it asks us to try again.
        if (errno == EAGAIN && attempt < kEagainRetries) continue;
        // An interrupted call is retried without limit and without using up an EAGAIN attempt.
        if (errno == EINTR) continue;
        return std::unexpected(errno);
    }
}

// Drops empty and "." parts but keeps "..", so the walk can refuse it; "a//./b/" gives {"a", "b"},
// and "" gives nothing.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(i, end - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = end + 1;
    }
    return parts;
}

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Every component opened with O_NOFOLLOW from the one before: no link, and so
// no way out, is ever followed. Stricter than openat2 (links that stay inside
// are refused too), which only matters when a link was swapped in after the
// guard saw a link-free canonical path.
Opened walk_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
    const auto parts = split(relative);
    for (const auto part : parts) {
        // Refused before anything is opened, wherever the ".." stands.
        if (part == "..") return std::unexpected(EXDEV);
    }
    if (parts.empty()) {
        // An empty path reopens the folder itself with the caller's flags.
        const int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(errno);
        return Fd(fd);
    }
    Fd current;
    int at = dir;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        const std::string name(parts[k]);
        // A link in this place fails with ENOTDIR or ELOOP; is_link_at tells a link apart from a
        // plain file, and only a link turns into EXDEV.
        const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if ((e == ENOTDIR || e == ELOOP) && is_link_at(at, name)) return std::unexpected(EXDEV);
            return std::unexpected(e);
        }
        // Replacing `current` closes the previous step's descriptor, so at most one intermediate
        // stays open.
        current = Fd(fd);
        at = current.get();
    }
    const std::string last(parts.back());
    const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int e = errno;
        if ((e == ELOOP || e == ENOTDIR) && is_link_at(at, last)) return std::unexpected(EXDEV);
        return std::unexpected(e);
    }
    Fd opened(fd);
    if (flags & O_PATH) {
        // O_PATH|O_NOFOLLOW opens a link itself instead of failing.
        struct stat st {};
        if (::fstat(opened.get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(EXDEV);
    }
    return opened;
}

bool use_openat2() { return !g_walk_only.load() && !g_openat2_missing.load(); }

}  // namespace

Opened open_folder(const std::string& folder) {
    if (folder.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    const int flags = O_PATH | O_DIRECTORY;
    if (use_openat2()) {
        // RESOLVE_NO_SYMLINKS refuses a link in any component of the folder's path, not only in
        // the last one.
        auto fd = openat2_beneath(AT_FDCWD, folder.c_str(), flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd || fd.error() != ENOSYS) {
            // ELOOP here means a link stood in the folder's path, which callers must see as an
            // escape.
            if (!fd && fd.error() == ELOOP) return std::unexpected(EXDEV);
            return fd;
        }
        g_openat2_missing.store(true);
    }
    // The walk starts at "/" and so needs an absolute path; openat2 above is given the string as
    // it stands.
    if (folder.empty() || folder.front() != '/') return std::unexpected(EINVAL);
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::unexpected(errno);
    Fd root_fd(root);
    return walk_beneath(root_fd.get(), folder.substr(1), flags, 0);
}

Opened open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
    if (relative.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    if (use_openat2()) {
        // openat2 resolves "." for the folder itself; the walk takes the empty string as it is.
        const std::string path = relative.empty() ? "." : relative;
        // Unlike the walk, RESOLVE_BENEATH still follows a link whose target stays inside the
        // folder.
        auto fd = openat2_beneath(dir, path.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd || fd.error() != ENOSYS) return fd;
        g_openat2_missing.store(true);
    }
    return walk_beneath(dir, relative, flags, mode);
}

void use_component_walk_for_test(bool on) { g_walk_only.store(on); }

}  // namespace varn::folder_access
