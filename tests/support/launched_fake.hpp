#pragma once
// A fake peer (tests/fakes/*.py) started for one test, and its control
// channel: one line each way, over the fake's standard input and output.
// Closing the channel ends the fake.
//
// Here the test program starts the fake itself, with VARN_TEST_PYTHON
// (varn_uses_fakes). Under Wine the fake runs on the Linux side, started by
// the launcher its runner put beside the program
// (tests/windows/fake_launcher.py), which ties the fake's standard input and
// output to a loopback connection.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <nlohmann/json.hpp>

#include <mutex>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#if !defined(VARN_TEST_FAKES_DIR) || !defined(VARN_TEST_PYTHON)
#error "VARN_TEST_FAKES_DIR and VARN_TEST_PYTHON must name the fakes and their interpreter (varn_uses_fakes)"
#endif
#endif

namespace varn::testing {

class LaunchedFake {
public:
#ifdef _WIN32
    // `cert`: "service" (the build's own test certificate) or "other".
    LaunchedFake(const std::string& fake, const std::vector<std::string>& args, const std::string& cert = "service")
        : fake_(fake) {
        static std::once_flag started;
        std::call_once(started, [] {
            WSADATA data;
            ::WSAStartup(MAKEWORD(2, 2), &data);
        });
        const char* address = std::getenv("VARN_FAKE_LAUNCHER");
        if (!address)
            throw std::runtime_error("VARN_FAKE_LAUNCHER is not set: run under tests/windows/fake_launcher.py");
        const std::string text(address);
        const auto colon = text.rfind(':');
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(std::stoi(text.substr(colon + 1))));
        ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &to.sin_addr);
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET || ::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot reach the fake launcher at " + text);
        write_line(nlohmann::json{{"fake", fake}, {"args", args}, {"cert", cert}}.dump());
    }
    ~LaunchedFake() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
#else
    // The fake's own arguments follow its file name; a fake that serves TLS
    // is given its certificate's files among them.
    LaunchedFake(const std::string& fake, std::vector<std::string> args) : fake_(fake) {
        // The interpreter is also its own argv[0]: Python finds its library
        // from argv[0] by the search path, and would take another
        // installation's for the one it runs.
        args.insert(args.begin(), {VARN_TEST_PYTHON, std::string(VARN_TEST_FAKES_DIR) + "/" + fake});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A socket pair rather than two pipes: a write to a fake that has
        // died fails (MSG_NOSIGNAL) and the test says so, where a pipe would
        // end the whole test program with SIGPIPE.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        channel_ = ends[0];
        if (rc != 0) {
            pid_ = -1;
            end();
            throw std::runtime_error("cannot start " + fake_ + " with " VARN_TEST_PYTHON ": " + std::strerror(rc));
        }
    }
    ~LaunchedFake() { end(); }
#endif
    LaunchedFake(const LaunchedFake&) = delete;
    LaunchedFake& operator=(const LaunchedFake&) = delete;

    void write_line(std::string_view line) {
        std::string out(line);
        out += '\n';
        for (std::size_t at = 0; at < out.size();) {
            const long n = send_some(out.data() + at, out.size() - at);
            if (n <= 0) throw std::runtime_error("the channel to " + fake_ + " closed");
            at += static_cast<std::size_t>(n);
        }
    }
    // The next line, without its end; throws when the fake has gone.
    std::string read_line() {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[65536];
            const long n = receive_some(chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error(fake_ + " closed its output");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
#ifdef _WIN32
    long send_some(const char* data, std::size_t size) { return ::send(socket_, data, static_cast<int>(size), 0); }
    long receive_some(char* into, std::size_t size) { return ::recv(socket_, into, static_cast<int>(size), 0); }

    SOCKET socket_ = INVALID_SOCKET;
#else
    long send_some(const char* data, std::size_t size) {
        for (;;) {
            const ssize_t n = ::send(channel_, data, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    long receive_some(char* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(channel_, into, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    // Its input closed is the fake's cue to end; the test is over with it,
    // so it is ended at once rather than waited for (a fake's threads may be
    // asleep in a stalled reply).
    void end() {
        if (channel_ >= 0) ::close(channel_);
        channel_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int channel_ = -1;  // the fake's standard input and output
#endif
    std::string fake_;
    std::string buffer_;
};

}  // namespace varn::testing
