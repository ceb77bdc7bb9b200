#pragma once
// The fake VARN service (tests/fakes/varn_service.py) for as long as a test
// runs, on two ports it picks itself; it ends when its channel closes.
#include "support/launched_fake.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace varn::testing {

class FakeService {
public:
#ifdef _WIN32
    // `cert`: "service" (the build's test certificate) or "other".
    explicit FakeService(const std::string& cert = "service") : fake_("varn_service.py", arguments(), cert) {
        read_ready();
    }
#else
    // The certificate and key files it shows.
    FakeService(const std::string& cert, const std::string& key) : fake_("varn_service.py", arguments(cert, key)) {
        read_ready();
    }
#endif
    // The service's port; 0 when it said something else than that it is ready.
    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    static std::vector<std::string> arguments(const std::string& cert = "", const std::string& key = "") {
        std::vector<std::string> args{"--port", "0", "--frame-port", "0", "--stdin-lifetime"};
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
        return args;
    }
    void read_ready() {
        std::istringstream ready(fake_.read_line());
        std::string word;
        ready >> word >> port_;
        if (word != "ready" || port_ <= 0) port_ = 0;
    }

    LaunchedFake fake_;
    int port_ = 0;
};

}  // namespace varn::testing
