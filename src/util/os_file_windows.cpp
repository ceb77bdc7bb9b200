#include "util/os_file.hpp"

#include "util/state_file.hpp"
#include "util/text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace varn::util {

namespace {

// The errno value nearest to a Windows error, for the calls that only say
// GetLastError.
int errno_from_windows(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOSYS;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

}  // namespace

std::string os_error_text(int error_number) {
    char buf[256];
    if (strerror_s(buf, sizeof buf, error_number) != 0) buf[0] = '\0';
    return std::string(buf) + " (os error " + std::to_string(error_number) + ")";
}

// _O_BINARY everywhere: the C runtime would otherwise translate line ends.
// _O_NOINHERIT is Windows' close-on-exec.
int open_for_reading(const std::filesystem::path& file) {
    return ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_private_file(const std::filesystem::path& file) {
    // A new file takes its folder's access list, which in the per-user data
    // folder already admits this user only; _O_EXCL fails on any existing
    // name, a link included.
    return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// No gathering write for ordinary files here (WriteFileGather wants
// unbuffered, page-aligned pages): a large piece (a tool's output) is
// written from where it lies, runs of small ones are joined first.
int write_pieces(int fd, std::span<const std::string_view> pieces) {
    constexpr std::size_t kDirect = std::size_t{64} << 10;
    constexpr std::size_t kJoined = std::size_t{1} << 20;
    std::string joined;
    const auto flush = [&] {
        const int e = write_all(fd, joined);
        joined.clear();
        return e;
    };
    for (std::string_view piece : pieces) {
        if (piece.size() >= kDirect) {
            if (!joined.empty())
                if (int e = flush()) return e;
            if (int e = write_all(fd, piece)) return e;
            continue;
        }
        if (joined.size() + piece.size() > kJoined)
            if (int e = flush()) return e;
        if (joined.capacity() == 0) joined.reserve(kJoined);
        joined += piece;
    }
    return joined.empty() ? 0 : flush();
}

int sync_file(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
int sync_directory(const std::filesystem::path&) { return 0; }

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return errno_from_windows(::GetLastError());
}

int hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
    if (::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return 0;
    return errno_from_windows(::GetLastError());
}

int remove_file(const std::filesystem::path& file) {
    if (::DeleteFileW(file.c_str())) return 0;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : errno_from_windows(error);
}

}  // namespace varn::util
