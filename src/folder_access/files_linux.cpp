#include "folder_access/files.hpp"

#include "desktop/opener.hpp"
#include "folder_access/beneath.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "json/json.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

namespace varn::folder_access {

namespace {

std::unexpected<std::string> fail_os(const char* prefix, int error) {
    return std::unexpected(std::string(prefix) + util::os_error_text(error));
}

// The guard's answer, opened as the granted folder plus the path below it.
struct Anchored {
    Fd folder;
    std::string relative;
};

// `escaped` is the answer when the folder itself has been replaced by a link.
Result<Anchored> anchor(const Placed& placed, const char* escaped, const char* error_prefix) {
    auto relative = relative_below(placed.path, placed.grant);
    if (!relative) return fail(escaped);
    auto folder = open_folder(placed.grant);
    if (!folder) {
        if (folder.error() == EXDEV) return fail(escaped);
        return fail_os(error_prefix, folder.error());
    }
    return Anchored{std::move(*folder), std::move(*relative)};
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    if (is_ascii(text)) return util::ascii_lower(text);
    // Full case mapping with the root locale: "İ" becomes "i̇", and a
    // capital sigma at the end of a word becomes "ς".
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

Result<std::vector<DirectoryEntry>> list_directory(const std::string& path, AppState& state) {
    auto placed = authorize_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    auto anchored = anchor(*placed, kPathNotGranted, kCannotAccessPrefix);
    if (!anchored) return fail(anchored.error());
    auto dir = open_beneath(anchored->folder.get(), anchored->relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dir) {
        switch (dir.error()) {
            case EXDEV:
                return fail(kPathNotGranted);
            case ENOTDIR:
            case ENOENT:
                return fail(kNotAFolder);
            default:
                return fail(util::os_error_text(dir.error()));
        }
    }
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dir->get()), &::closedir);
    if (!stream) return fail(util::os_error_text(errno));
    dir->release();  // owned by the stream now
    const int fd = ::dirfd(stream.get());
    const std::string folder_text = placed->path;
    std::vector<DirectoryEntry> entries;
    std::size_t listed_bytes = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(stream.get());
        if (d == nullptr) {
            if (errno != 0) return fail(util::os_error_text(errno));
            break;
        }
        const std::string_view raw(d->d_name);
        if (raw == "." || raw == "..") continue;
        // A name that is not UTF-8 cannot be written in any text a page
        // sends, and any stand-in for its bytes (U+FFFD) could name another
        // file, or the one the user meant to leave alone: it is not listed.
        if (!util::is_valid_utf8(raw)) continue;
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            // Removed between the listing and the look: it is simply gone.
            if (e == ENOENT) continue;
            return fail(util::os_error_text(e));
        }
        DirectoryEntry entry;
        entry.name = std::string(raw);
        entry.path = path_text(join_path(folder_text, raw));
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.size = (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) ? 0 : static_cast<std::uint64_t>(st.st_size);
        // What the entry costs here, in the sort and in the reply.
        listed_bytes += 2 * entry.name.size() + entry.path.size() + kListEntryOverheadBytes;
        if (listed_bytes > kListMaxBytes) return fail(kListTooLarge);
        entries.push_back(std::move(entry));
    }
    stream.reset();
    sort_entries(entries);
    return entries;
}

Result<std::string> read_text_file(const std::string& path, AppState& state) {
    auto placed = authorize_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    auto anchored = anchor(*placed, kPathNotGranted, kReadFailedPrefix);
    if (!anchored) return fail(anchored.error());
    const int folder = anchored->folder.get();

    // Look before opening: opening a device or a pipe for reading can have
    // effects or block, so only a plain file is ever opened for reading.
    auto probe = open_beneath(folder, anchored->relative, O_PATH);
    if (!probe) return fail(probe.error() == EXDEV ? kPathNotGranted : kNotAFile);
    struct stat st {};
    if (::fstat(probe->get(), &st) != 0) return fail(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
    if (static_cast<std::uint64_t>(st.st_size) > kReadLimitBytes) return fail(kReadTooLarge);
    probe->reset();

    auto file = open_beneath(folder, anchored->relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        if (file.error() == EXDEV) return fail(kPathNotGranted);
        return fail_os(kReadFailedPrefix, file.error());
    }
    // The name may have been swapped since the look: judge what was opened.
    if (::fstat(file->get(), &st) != 0) return fail(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
    if (static_cast<std::uint64_t>(st.st_size) > kReadLimitBytes) return fail(kReadTooLarge);

    // Never more than the limit plus one byte, however the file grows; the
    // buffer is not zero-filled first (a 5 MiB memset would cost as much as
    // the read).
    std::string text;
    std::size_t capacity = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kReadLimitBytes) + 1;
    std::size_t total = 0;
    int read_error = 0;
    while (read_error == 0) {
        bool at_end = false;
        // The library may offer more room than asked for; use only what was asked.
        text.resize_and_overwrite(capacity, [&](char* buf, std::size_t offered) {
            const std::size_t n = std::min(offered, capacity);
            while (total < n) {
                const ssize_t got = ::read(file->get(), buf + total, n - total);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    read_error = errno;
                    break;
                }
                if (got == 0) {
                    at_end = true;
                    break;
                }
                total += static_cast<std::size_t>(got);
            }
            return total;
        });
        if (at_end || total > kReadLimitBytes) break;
        capacity = std::min(kReadLimitBytes + 1, std::max<std::size_t>(capacity * 2, 4096));
    }
    if (read_error != 0) return fail_os(kReadFailedPrefix, read_error);
    if (total > kReadLimitBytes) return fail(kReadTooLarge);
    if (!util::is_valid_utf8(text)) return fail(std::string(kReadFailedPrefix) + kNotUtf8);
    return text;
}

namespace {

// Tries at a fresh temporary name before a write gives up.
constexpr int kTemporaryNameAttempts = 16;

Done write_all(int fd, std::string_view bytes) {
    bool took_nothing = false;
    const int e = util::write_all(fd, bytes, &took_nothing);
    if (took_nothing) return fail(std::string(kWriteFailedPrefix) + kWriteZero);
    if (e != 0) return fail_os(kWriteFailedPrefix, e);
    return kOk;
}

void sync_folder(int folder) {
    // The folder is held by an O_PATH descriptor, which fsync refuses.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Flushes and closes `file`; a delayed write error (a full disk on some file
// systems) shows only here.
Done finish(Fd& file) {
    if (::fsync(file.get()) != 0) return fail_os(kWriteFailedPrefix, errno);
    if (::close(file.release()) != 0) return fail_os(kWriteFailedPrefix, errno);
    return kOk;
}

// Removes what this call created under `name`, and nothing that was put in
// its place meanwhile.
void remove_created(int folder, const std::string& name, const struct stat& created) {
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

// Fills the file this call has just created as `name` with all of
// `content`, giving it the permission bits and owner of `old` when there is
// one, then flushes and closes it. On any failure the file is removed again.
// `created` is its identity, for a removal after a later step fails.
Done fill_created(Fd& file, int folder, const std::string& name, const std::string& content, const struct stat* old,
                  struct stat& created) {
    if (::fstat(file.get(), &created) != 0) {
        // Its identity unknown, it is removed by name at once.
        const int e = errno;
        file.reset();
        ::unlinkat(folder, name.c_str(), 0);
        return fail_os(kWriteFailedPrefix, e);
    }
    if (old) {
        // Best effort: a file system without owners or modes keeps its own.
        // Only a privileged writer may hand the file to another user; any
        // writer may give it a group it belongs to, so a file of someone
        // else in a shared folder at least stays with its group. The mode
        // comes after the owner, whose change can clear set-id bits.
        if (old->st_uid != created.st_uid || old->st_gid != created.st_gid) {
            if (::fchown(file.get(), old->st_uid, old->st_gid) != 0 && old->st_gid != created.st_gid)
                (void)::fchown(file.get(), static_cast<uid_t>(-1), old->st_gid);
        }
        (void)::fchmod(file.get(), old->st_mode & 07777);
    }
    Done done = write_all(file.get(), content);
    if (done) done = finish(file);
    if (!done) {
        file.reset();
        remove_created(folder, name, created);
    }
    return done;
}

// A name for the new content beside the target: hidden, ours by its prefix,
// and never one that exists (it is created exclusively).
std::string temporary_name() {
    static std::atomic<std::uint64_t> counter{0};
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return ".varn-write-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           std::to_string(static_cast<std::uint64_t>(ns) % 1000000007u) + ".tmp";
}

// Only a new file: O_EXCL never follows a link and fails on anything
// already there. A failed write removes the file again, so the name is
// either absent or complete.
Done create_new_file(int folder, const std::string& name, const std::string& content) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(kCreateNewFailedPrefix, errno);
    Fd file(fd);
    struct stat created {};
    if (auto filled = fill_created(file, folder, name, content, nullptr, created); !filled) return filled;
    sync_folder(folder);
    return kOk;
}

// Creates or replaces the file. Crash model: the content goes to a
// temporary file beside the target, is flushed, and only then is renamed
// over it, so up to the rename the target is exactly as it was (a crash
// leaves at most a ".varn-write-*.tmp" beside it) and after it the target
// holds all of the new content; the folder is flushed so the rename survives
// a power cut. Any failure removes the temporary file.
Done replace_file(int folder, const std::string& name, const std::string& content) {
    // A pipe, socket or device is never opened for writing (opening a pipe
    // alone wakes its reader); a folder or a link is left to the open below,
    // which refuses both as the plain write would.
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(seen.st_mode) &&
        !S_ISDIR(seen.st_mode) && !S_ISLNK(seen.st_mode)) {
        return fail(std::string(kWriteFailedPrefix) + kNotRegularFile);
    }
    // The existing file is opened for writing, never changed: it must allow
    // what the write would need (a read-only file stays refused), and its
    // permission bits and owner go to the new content.
    std::optional<struct stat> old;
    const int probe = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
        Fd existing(probe);
        struct stat st {};
        if (::fstat(existing.get(), &st) != 0) return fail_os(kWriteFailedPrefix, errno);
        if (!S_ISREG(st.st_mode)) return fail(std::string(kWriteFailedPrefix) + kNotRegularFile);
        old = st;
    } else if (errno != ENOENT) {
        return fail_os(kWriteFailedPrefix, errno);
    }

    std::string temp;
    Fd file;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        temp = temporary_name();
        const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                old ? 0600 : 0666);
        if (fd >= 0) {
            file = Fd(fd);
            break;
        }
        if (errno != EEXIST) return fail_os(kWriteFailedPrefix, errno);
    }
    if (file.get() < 0) return fail_os(kWriteFailedPrefix, EEXIST);
    struct stat created {};
    if (auto filled = fill_created(file, folder, temp, content, old ? &*old : nullptr, created); !filled) {
        return filled;
    }
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        const int e = errno;
        remove_created(folder, temp, created);
        return fail_os(kWriteFailedPrefix, e);
    }
    sync_folder(folder);
    return kOk;
}

}  // namespace

Done write_into(const Placed& placed, const std::string& content, bool create_new) {
    const char* open_prefix = create_new ? kCreateNewFailedPrefix : kWriteFailedPrefix;
    auto anchored = anchor(placed, kTargetFolderNotGranted, open_prefix);
    if (!anchored) return fail(anchored.error());
    const std::string& relative = anchored->relative;
    if (relative.empty()) return fail_os(open_prefix, create_new ? EEXIST : EISDIR);
    const std::size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);

    auto folder = open_beneath(anchored->folder.get(), parent, O_PATH | O_DIRECTORY);
    if (!folder) {
        if (folder.error() == EXDEV) return fail(kTargetFolderNotGranted);
        return fail_os(open_prefix, folder.error());
    }
    return create_new ? create_new_file(folder->get(), name, content) : replace_file(folder->get(), name, content);
}

Done open_local_file(const std::string& path, AppState& state) {
    auto placed = authorize_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    return desktop::open_path_with_shell(placed->path);
}

}  // namespace varn::folder_access
