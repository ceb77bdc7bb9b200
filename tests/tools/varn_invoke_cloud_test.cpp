// The cloud road without windows: the real varn-invoke against the loopback
// fake VARN service on free ports of its own, named to the driver in
// VARN_SERVICE_ORIGIN (a test build reads it), so test runs on one machine
// never meet on a port.
#include "service_settings.hpp"
#include "tools/driver_fixture.hpp"
#include "util/base64.hpp"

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
    FakeService() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"/usr/bin/python3", VARN_FAKE_SERVICE, "--port",       "0",
                                      "--frame-port",     "0",               "--cert",       VARN_TEST_CERT,
                                      "--key",            VARN_TEST_KEY,     "--stdin-lifetime"};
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

// The reply's body, decoded and read as JSON.
varn::json::Value echoed(const varn::json::Value& reply) {
    auto body = varn::util::base64_decode(reply["bodyBase64"].get<std::string>());
    if (!body) return nullptr;
    auto v = varn::json::parse(*body);
    return v ? *v : varn::json::Value();
}

TEST_F(DriverCloudTest, CloudCommandsReachTheServiceThroughTheSharedClient) {
    FakeService service;
    ASSERT_GT(service.port(), 0) << "the fake service did not start";
    use_origin(service.origin());

    const std::string script =
        R"({"cmd":"cloud_request","args":{"request":{"method":"POST","path":"/api/cloud/echo?a=1#frag",)"
        R"("headers":{"X-Test":"1","Content-Type":"text/plain","Cookie":"c=1"},"bodyBase64":"aGVsbG8="}}})" "\n"
        R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/no/such/route"}}})" "\n"
        R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"https://127.0.0.2:)" +
        std::to_string(service.port()) + R"(/app"}}})" "\n"
        R"({"cmd":"cloud_multipart","args":{"request":{"method":"POST","path":"/api/cloud/echo",)"
        R"("items":[{"name":"note","value":"v"},{"name":"f","dataBase64":"aGk=","filename":"a.txt"}]}}})" "\n"
        R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/api/cloud/echo","bodyBase64":"a"}}})" "\n";
    DriverRun r = run(VARN_INVOKE, script);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 5u);

    auto first = varn::json::parse(r.lines[0]);
    ASSERT_TRUE(first && first->contains("ok")) << r.lines[0];
    const varn::json::Value& reply = (*first)["ok"];
    EXPECT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["headers"]["content-type"], "application/json");
    const varn::json::Value echo = echoed(reply);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/api/cloud/echo");
    EXPECT_EQ(echo["query"], "a=1");
    EXPECT_EQ(echo["bodyBase64"], "aGVsbG8=");
    EXPECT_EQ(echo["headers"]["user-agent"], "VARN-Desktop/0.2");
    EXPECT_EQ(echo["headers"]["content-type"], "text/plain");
    EXPECT_EQ(echo["headers"]["x-test"], "1");
    EXPECT_FALSE(echo["headers"].contains("cookie"));

    auto missing = varn::json::parse(r.lines[1]);
    ASSERT_TRUE(missing && missing->contains("ok")) << r.lines[1];
    EXPECT_EQ((*missing)["ok"]["status"], 404);

    EXPECT_EQ(r.lines[2], R"({"err":"Desktop Cloud Bridge only allows )" + service.origin() + R"("})");

    auto upload = varn::json::parse(r.lines[3]);
    ASSERT_TRUE(upload && upload->contains("ok")) << r.lines[3];
    const varn::json::Value form = echoed((*upload)["ok"]);
    EXPECT_EQ(form["headers"]["content-type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u)
        << form.dump();
    const std::string body = *varn::util::base64_decode(form["bodyBase64"].get<std::string>());
    EXPECT_NE(body.find("filename=\"a.txt\""), std::string::npos) << body;
    EXPECT_NE(body.find("\r\n\r\nhi\r\n"), std::string::npos) << body;

    EXPECT_EQ(r.lines[4], R"({"err":"Request body base64 is invalid."})");
}

TEST_F(DriverCloudTest, AServiceThatIsNotThereIsASendFailure) {
    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    const std::string origin = "https://127.0.0.1:" + std::to_string(closed.port());
    use_origin(origin);
    DriverRun r = run(VARN_INVOKE, R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/app"}}})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{R"x({"err":"VARN cloud request failed: error sending request for url )x"
                                                 "(" + origin + R"x(/app)"})x"}));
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
