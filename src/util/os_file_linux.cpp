/*
 * Linux forms of the file calls: most map to one system call and answer 0 or errno. write_pieces
 * gathers the pieces into writev batches, and sync_directory opens the folder only to fsync it.
 * os_error_text gives the text for those numbers.
 */
#include "util/os_file.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <cstring>
#include <string>

namespace varn::util {

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(error_number, buf, sizeof buf);
    // Example: ENOENT (2) gives "No such file or directory (os error 2)" in the C locale.
    return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

int open_for_reading(const std::filesystem::path& file) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int create_private_file(const std::filesystem::path& file) {
    // The 0600 mode is narrowed by the umask, never widened.
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int write_pieces(int fd, std::span<const std::string_view> pieces) {
    // Batches of the most vectors one call takes (IOV_MAX); a short write
    // goes on from the byte where it stopped.
    std::array<iovec, 1024> batch;
    std::size_t next = 0;
    while (next < pieces.size()) {
        std::size_t count = 0;
        for (; next < pieces.size() && count < batch.size(); ++next) {
            // Empty pieces are skipped, so a batch holds up to 1024 nonempty pieces and an
            // all-empty span writes nothing.
            if (pieces[next].empty()) continue;
            batch[count++] = {const_cast<char*>(pieces[next].data()), pieces[next].size()};
        }
        iovec* left = batch.data();
        iovec* const end = batch.data() + count;
        while (left != end) {
            const ssize_t n = ::writev(fd, left, static_cast<int>(end - left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            // A write that takes no byte would take none again, so it ends as EIO instead of
            // looping.
            if (n == 0) return EIO;
            auto done = static_cast<std::size_t>(n);
            while (left != end && done >= left->iov_len) done -= (left++)->iov_len;
            if (done != 0) {
                left->iov_base = static_cast<char*>(left->iov_base) + done;
                left->iov_len -= done;
            }
        }
    }
    return 0;
}

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int sync_directory(const std::filesystem::path& dir) {
    // An empty folder name means the current directory, as parent_path() gives for a bare file
    // name.
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
    return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::filesystem::path& file) {
    // unlink failing with ENOENT counts as success, so removing a name twice answers 0 both times.
    return ::unlink(file.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace varn::util
