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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
        if (!address) throw std::runtime_error("VARN_FAKE_LAUNCHER is not set: run under tests/windows/fake_launcher.py");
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
        int to_fake[2], from_fake[2];
        if (::pipe2(to_fake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(from_fake, O_CLOEXEC) != 0) {
            ::close(to_fake[0]);
            ::close(to_fake[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_fake[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_fake[1], 1);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_fake[0]);
        ::close(from_fake[1]);
        to_ = to_fake[1];
        from_ = from_fake[0];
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
    long send_some(const char* data, std::size_t size) {
        return ::send(socket_, data, static_cast<int>(size), 0);
    }
    long receive_some(char* into, std::size_t size) { return ::recv(socket_, into, static_cast<int>(size), 0); }

    SOCKET socket_ = INVALID_SOCKET;
#else
    long send_some(const char* data, std::size_t size) {
        for (;;) {
            const ssize_t n = ::write(to_, data, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    long receive_some(char* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::read(from_, into, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    // Its input closed is the fake's cue to end; the test is over with it,
    // so it is ended at once rather than waited for (a fake's threads may be
    // asleep in a stalled reply).
    void end() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
#endif
    std::string fake_;
    std::string buffer_;
};

}  // namespace varn::testing
