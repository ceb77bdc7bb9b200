// The program is started through a short-lived intermediate child, so this
// program reaps that child at once and the started one is adopted by the
// system's reaper: no zombie is left whatever it does.
#include "platform/linux/launch/launch.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace varn::platform::launch {
namespace {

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

std::expected<std::uint32_t, std::string> start_detached(int program_fd, const std::string& argv0,
                                                         const std::string& cwd) {
    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::string name = argv0;
    char* argv[] = {name.data(), nullptr};
    std::string dir = cwd;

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
        ::fexecve(program_fd, argv, environ);
        report_and_exit(report[1], errno);
    }
    ::close(report[1]);
    util::Fd reader(report[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    // First the intermediate child's report (the program's pid, or why it
    // could not be forked), then the program's own start failure, if any.
    int first = 0;
    if (!read_exact(reader.get(), &first, sizeof first)) return std::unexpected(util::os_error_text(ECHILD));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(util::os_error_text(first));
    int exec_error = 0;
    if (read_exact(reader.get(), &exec_error, sizeof exec_error))
        return std::unexpected(util::os_error_text(exec_error));
    return static_cast<std::uint32_t>(first);
}

}  // namespace varn::platform::launch
