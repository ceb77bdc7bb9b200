// The cloud road without windows: the real varn-invoke against the loopback
// fake VARN service on free ports of its own, named to the driver in
// VARN_SERVICE_ORIGIN (a test build reads it), so test runs on one machine
// never meet on a port.
#include "service_settings.hpp"
#include "tools/cloud_driver_cases.hpp"
#include "tools/driver_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace {

// The fake service for as long as the test runs, on two ports it picks
// itself; it ends when its standard input closes.
class FakeService {
public:
    // The build's test certificate unless another is named.
    explicit FakeService(std::string cert = VARN_TEST_CERT, std::string key = VARN_TEST_KEY) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/varn_service.py", "--port", "0", "--frame-port", "0",
                                      "--cert", cert, "--key", key, "--stdin-lifetime"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        FILE* from = ::fdopen(out[0], "r");
        char line[64] = {};
        if (std::fgets(line, sizeof line, from)) {
            std::istringstream ready(line);
            std::string word;
            int frame_port = 0;
            ready >> word >> port_ >> frame_port;
            if (word != "ready" || port_ <= 0) port_ = 0;
        }
        std::fclose(from);
    }
    ~FakeService() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The service's port; 0 when it did not start.
    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// A loopback port that is bound but never listens: nothing else gets it while
// the test runs, and a connection to it is refused.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class DriverCloudTest : public DriverTest {
protected:
    DriverCloudTest() {
        // The loopback service is reached directly, whatever the machine's proxies.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(name);
    }
    ~DriverCloudTest() override { ::unsetenv("VARN_SERVICE_ORIGIN"); }

    // The driver started by `run` takes this service origin.
    static void use_origin(const std::string& origin) { ::setenv("VARN_SERVICE_ORIGIN", origin.c_str(), 1); }
};

TEST_F(DriverCloudTest, CloudCommandsReachTheServiceThroughTheSharedClient) {
    FakeService service;
    ASSERT_GT(service.port(), 0) << "the fake service did not start";
    use_origin(service.origin());
    DriverRun r = run(VARN_INVOKE, varn::cloud_driver::script(service.port()));
    EXPECT_EQ(r.exit_code, 0);
    varn::cloud_driver::expect_answers(r.lines, service.origin());
}

// A service on the origin's host that shows another certificate than the
// build's is refused like one that is not there.
TEST_F(DriverCloudTest, AServiceWithAnotherCertificateIsRefused) {
    const std::string cert = path("other.pem");
    const std::string key = path("other.key");
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key + " -out " + cert +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    FakeService impostor(cert, key);
    ASSERT_GT(impostor.port(), 0) << "the fake service did not start";
    use_origin(impostor.origin());
    DriverRun r = run(VARN_INVOKE, varn::cloud_driver::kOneRequest);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{varn::cloud_driver::send_failure(impostor.origin())});
}

TEST_F(DriverCloudTest, AServiceThatIsNotThereIsASendFailure) {
    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    const std::string origin = "https://127.0.0.1:" + std::to_string(closed.port());
    use_origin(origin);
    DriverRun r = run(VARN_INVOKE, varn::cloud_driver::kOneRequest);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{varn::cloud_driver::send_failure(origin)});
}

// An origin the program would refuse stops the driver before it reads a line,
// instead of leaving it on the build's origin.
TEST_F(DriverCloudTest, ARefusedOriginStopsTheDriver) {
    for (const char* origin : {"http://127.0.0.1:1", "https://127.0.0.1:1/", "nonsense"}) {
        SCOPED_TRACE(origin);
        use_origin(origin);
        DriverRun r = run(VARN_INVOKE, R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/app"}}})");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.lines.empty());
    }
}

}  // namespace
