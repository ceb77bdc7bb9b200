/*
 * Implements the POSIX side of the stdin writer. set_nonblocking makes a full pipe answer EAGAIN
 * instead of blocking, and block_sigpipe_in_this_thread masks SIGPIPE for the calling thread only.
 * write_all_polling then loops over write, dropping each written prefix, and on EAGAIN asks
 * `abandon` before one poll for POLLOUT.
 */
#include "controlled_process/pipe_writer.hpp"

#include "controlled_process/texts.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace varn::controlled_process {

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

WriteOutcome write_all_polling(int fd, std::string_view data, const std::function<bool()>& abandon) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return WriteFailed{std::string(kWriteWholeBuffer)};
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return WriteFailed{util::os_error_text(errno)};
        // Asked only when the pipe is full, so input that fits is written whatever `abandon` says.
        if (abandon && abandon()) return WriteAbandoned{};
        // Whatever poll returns, the loop retries the write, which decides.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
    }
    return WriteDone{};
}

}  // namespace varn::controlled_process
