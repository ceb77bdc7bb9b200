#pragma once
// Drives tests/fakes/https_server.py: a real TLS server on loopback, run as a
// child process and scripted over its standard input. The certificate is a
// self-signed one made with openssl once per test program, for 127.0.0.1 and
// localhost. Under Wine the fake runs on the Linux side, started by the
// launcher around the test program (support/launched_fake.hpp) with the
// build's test certificate.
#include "support/launched_fake.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::testing {

struct TestCert {
    std::string dir;
    std::string cert;
    std::string key;
};

#ifdef _WIN32
// The certificate the launcher's fakes show, as a Windows path.
inline const TestCert& test_cert() {
    static const TestCert made = [] {
        const char* cert = std::getenv("VARN_TEST_CERT");
        if (!cert) throw std::runtime_error("VARN_TEST_CERT is not set: run under tests/windows/fake_launcher.py");
        return TestCert{"", cert, ""};
    }();
    return made;
}
#else
// A self-signed certificate for 127.0.0.1 and localhost in a temporary
// folder; `what` names it in the failure.
inline TestCert make_test_cert(const char* what) {
    char tmpl[] = "/tmp/varn-cert-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    TestCert c{tmpl, std::string(tmpl) + "/cert.pem", std::string(tmpl) + "/key.pem"};
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        c.key + " -out " + c.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(std::string("openssl could not make ") + what);
    return c;
}

// A certificate made once per test program, and its folder removed when the
// program ends: runs leave no key behind in /tmp.
struct MadeCert {
    TestCert cert;
    explicit MadeCert(const char* what) : cert(make_test_cert(what)) {}
    MadeCert(const MadeCert&) = delete;
    MadeCert& operator=(const MadeCert&) = delete;
    ~MadeCert() {
        std::error_code ignored;
        std::filesystem::remove_all(cert.dir, ignored);
    }
};

// Another certificate for the same names, which no client here trusts.
inline const TestCert& other_cert() {
    static const MadeCert made("the other certificate");
    return made.cert;
}

inline const TestCert& test_cert() {
    static const MadeCert made("the test certificate");
    return made.cert;
}
#endif

class FakeServer {
public:
    struct Options {
        int tls_listeners = 1;
        bool plain = false;
        bool proxy = false;
        bool cloud_routes = false;
        // Shows another certificate for the same names than test_cert().
        bool other_cert = false;
    };

    FakeServer() : FakeServer(Options{}) {}
    explicit FakeServer(Options options) : channel_(launch(options)) { ports_ = nlohmann::json::parse(read_line()); }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int https_port(int i = 0) const { return ports_["https"][i].get<int>(); }
    int plain_port() const { return ports_["http"].get<int>(); }
    int proxy_port() const { return ports_["proxy"].get<int>(); }
    std::string origin(int i = 0) const { return "https://127.0.0.1:" + std::to_string(https_port(i)); }
    std::string url(const std::string& path, int i = 0) const { return origin(i) + path; }

    nlohmann::json command(const nlohmann::json& cmd) {
        write_line(cmd.dump());
        auto answer = nlohmann::json::parse(read_line());
        if (answer.contains("ok") && !answer["ok"].get<bool>())
            throw std::runtime_error("fake server: " + answer.value("error", std::string("?")));
        return answer;
    }

    void script(const std::string& path, const nlohmann::json& replies) {
        command({{"cmd", "script"}, {"path", path}, {"replies", replies}});
    }
    void reply(const std::string& path, const nlohmann::json& reply) { script(path, nlohmann::json::array({reply})); }
    nlohmann::json requests() { return command({{"cmd", "requests"}})["requests"]; }
    nlohmann::json proxy_log() { return command({{"cmd", "proxy_log"}}); }
    void clear() { command({{"cmd", "clear"}}); }

private:
    static LaunchedFake launch(const Options& options) {
        std::vector<std::string> args = {"--tls-listeners", std::to_string(options.tls_listeners)};
        if (options.plain) args.push_back("--plain");
        if (options.proxy) args.push_back("--proxy");
        if (options.cloud_routes) args.push_back("--cloud-routes");
#ifdef _WIN32
        return LaunchedFake("https_server.py", args, options.other_cert ? "other" : "service");
#else
        const TestCert& c = options.other_cert ? other_cert() : test_cert();
        args.insert(args.begin(), {"--cert", c.cert, "--key", c.key});
        return LaunchedFake("https_server.py", std::move(args));
#endif
    }
    void write_line(const std::string& line) { channel_.write_line(line); }
    std::string read_line() { return channel_.read_line(); }

    LaunchedFake channel_;
    nlohmann::json ports_;
};

// The value of the first header `name` (any case) of a recorded request.
inline std::optional<std::string> recorded_header(const nlohmann::json& record, std::string_view name) {
    for (const auto& h : record["headers"]) {
        std::string n = h[0].get<std::string>();
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (same) return h[1].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace varn::testing
