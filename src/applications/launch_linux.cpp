// The program is started through a short-lived intermediate child, so the
// desktop reaps that child at once and the program itself is adopted by the
// system's reaper: no zombie is left whatever the program does. The
// descriptor that was hashed is the one executed, which closes the gap
// between checking a file and running it.
#include "applications/grants.hpp"
#include "applications/launch.hpp"
#include "applications/texts.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace varn::applications {
namespace {

using util::Fd;

bool read_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void report_and_exit(int pipe_fd, int error) {
    int value = error;
    (void)!::write(pipe_fd, &value, sizeof value);
    ::_exit(127);
}

}  // namespace

Result<std::uint32_t> launch_verified_program(const std::filesystem::path& path, const std::string& sha256,
                                              const std::filesystem::path& cwd) {
    Fd program(open_program(path));
    if (program.get() < 0) return std::unexpected(util::os_error_text(errno));
    if (!is_grantable_descriptor(program.get(), path)) return std::unexpected(std::string(kProgramChanged));
    auto digest = util::sha256_fd_hex(program.get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != sha256) return std::unexpected(std::string(kProgramChanged));

    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::string argv0 = path.native();
    char* argv[] = {argv0.data(), nullptr};
    std::string dir = cwd.native();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(util::os_error_text(errno));
    pid_t middle = ::fork();
    if (middle < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(util::os_error_text(e));
    }
    if (middle == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t child = ::fork();
        if (child < 0) report_and_exit(report[1], errno);
        if (child > 0) {
            int pid = child;
            (void)!::write(report[1], &pid, sizeof pid);
            ::_exit(0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir(dir.c_str()) != 0) report_and_exit(report[1], errno);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) report_and_exit(report[1], errno);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
        ::fexecve(program.get(), argv, environ);
        report_and_exit(report[1], errno);
    }
    ::close(report[1]);
    Fd reader(report[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // First the intermediate child's report (the program's pid, or why it
    // could not be forked), then the program's own start failure, if any.
    int first = 0;
    if (!read_exact(reader.get(), &first, sizeof first))
        return std::unexpected(util::os_error_text(ECHILD));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(util::os_error_text(first));
    int exec_error = 0;
    if (read_exact(reader.get(), &exec_error, sizeof exec_error)) return std::unexpected(util::os_error_text(exec_error));
    return static_cast<std::uint32_t>(first);
}

}  // namespace varn::applications
