// The cloud road without windows: the real varn-invoke against the loopback
// fake VARN service on free ports of its own, named to the driver in
// VARN_SERVICE_ORIGIN (a test build reads it), so test runs on one machine
// never meet on a port.
#include "service_settings.hpp"
#include "tools/cloud_driver_cases.hpp"
#include "tools/driver_fixture.hpp"
#include "tools/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

using varn::testing::FakeService;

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
    FakeService service(VARN_TEST_CERT, VARN_TEST_KEY);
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
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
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
