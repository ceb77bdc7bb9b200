#pragma once
// Windows tests: a fake peer (tests/fakes/*.py) started for this test by the
// launcher its runner put beside it (tests/windows/fake_launcher.py), and its
// control channel, one line each way, over the loopback connection that the
// launcher ties to the fake's standard input and output. Closing it ends the
// fake.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varn::testing {

class LaunchedFake {
public:
    // `cert`: "service" (the build's own test certificate) or "other".
    LaunchedFake(const std::string& fake, const std::vector<std::string>& args, const std::string& cert = "service") {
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
    LaunchedFake(const LaunchedFake&) = delete;
    LaunchedFake& operator=(const LaunchedFake&) = delete;

    void write_line(std::string_view line) {
        std::string out(line);
        out += '\n';
        for (std::size_t at = 0; at < out.size();) {
            const int n = ::send(socket_, out.data() + at, static_cast<int>(out.size() - at), 0);
            if (n <= 0) throw std::runtime_error("the fake's channel closed");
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
            const int n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("the fake closed its output");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::string buffer_;
};

}  // namespace varn::testing
#endif
