#include "platform/linux/instance/single_instance.hpp"

#include "util/state_file.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varn::platform {
namespace {

std::string last_error() { return util::os_error_text(errno); }

}  // namespace

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<LockFile>, std::string> try_lock_file(const std::filesystem::path& path) {
    // O_CLOEXEC: a child that kept the descriptor would keep the lock after
    // we crash, and every later start would then only wake nobody and exit.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // flock, not fcntl: fcntl locks do not conflict within one process, and
    // two acquires in one process must see each other.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK) return std::unique_ptr<LockFile>();
        return std::unexpected(util::os_error_text(saved));
    }
    return std::make_unique<LockFile>(fd);
}

WakeChannel::~WakeChannel() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<WakeChannel>, std::string> WakeChannel::open(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return std::unexpected(last_error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::unexpected(util::os_error_text(EEXIST));
    }
    // Read and write: opening never blocks and the FIFO never reports an end
    // while we hold it, so bytes written by a later start wait for us.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return std::unique_ptr<WakeChannel>(new WakeChannel(fd));
}

std::expected<void, std::string> WakeChannel::signal() {
    const char byte = 1;
    const int e = util::write_all(fd_, std::string_view(&byte, 1));
    // A full pipe already holds plenty of pending wake-ups.
    if (e == 0 || e == EAGAIN) return {};
    return std::unexpected(util::os_error_text(e));
}

bool WakeChannel::take() {
    char buffer[256];
    bool any = false;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

std::filesystem::path runtime_directory(const std::filesystem::path& fallback) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir && *dir) return dir;
    return fallback;
}

}  // namespace varn::platform
