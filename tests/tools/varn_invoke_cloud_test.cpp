// The cloud road without windows: the real varn-invoke against the loopback
// fake VARN service on the build's service origin (fixed port 18443, so
// these run alone, like the end-to-end tests).
#include "tools/driver_fixture.hpp"
#include "util/base64.hpp"

#include <signal.h>
#include <spawn.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

// The fake service for as long as the test runs; it ends when its standard
// input closes.
class FakeService {
public:
    FakeService() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"/usr/bin/python3", VARN_FAKE_SERVICE, "--port",       "18443",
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
        ready_ = std::fgets(line, sizeof line, from) && std::string(line) == "ready\n";
        std::fclose(from);
    }
    ~FakeService() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
};

class DriverCloudTest : public DriverTest {
protected:
    DriverCloudTest() {
        // The loopback service is reached directly, whatever the machine's proxies.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(name);
    }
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
    ASSERT_TRUE(service.ready()) << "the fake service did not start on 127.0.0.1:18443";

    const std::string script =
        R"({"cmd":"cloud_request","args":{"request":{"method":"POST","path":"/api/cloud/echo?a=1#frag",)"
        R"("headers":{"X-Test":"1","Content-Type":"text/plain","Cookie":"c=1"},"bodyBase64":"aGVsbG8="}}})" "\n"
        R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/no/such/route"}}})" "\n"
        R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"https://127.0.0.2:18443/app"}}})" "\n"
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

    EXPECT_EQ(r.lines[2], R"({"err":"Desktop Cloud Bridge only allows https://127.0.0.1:18443"})");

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
    DriverRun r = run(VARN_INVOKE, R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/app"}}})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{R"x({"err":"VARN cloud request failed: error sending request for url )x"
                                                 R"x((https://127.0.0.1:18443/app)"})x"}));
}

}  // namespace
