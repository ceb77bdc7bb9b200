/*
 * Tests the desktop's browser login against the fake service: status_text wording, bind_login_url
 * forcing the login page onto the service origin, and the browser_login flow. That flow POSTs a
 * start request, opens the bound URL, then polls the status route with a pause before each poll
 * until a reply ends it or the poll limit runs out. The fixture injects the browser opener and the
 * sleeper, records every URL opened and every pause, and scripts the fake server's replies per
 * route. Each case checks the exact error text, how many polls were sent and that no poll follows
 * a failure.
 */
#include "cloud/browser_login.hpp"
#include "cloud/texts.hpp"
#include "cloud/cloud_fixture.hpp"

#include <gtest/gtest.h>

namespace varn::cloud {
namespace {

using testing::CloudFixture;
using testing::FakeServer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The routes the flow uses on the fake server. poll_count counts requests to kPoll.
const std::string kStart = "/api/tarvo/auth/browser/start";
const std::string kPoll = "/api/tarvo/auth/browser/poll";

TEST(StatusText, CodesAndTheirReasons) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(404), "404 Not Found");
    // Known codes get their reason phrase, and 203 is written without a hyphen. Codes with no
    // known reason, even inside a used range like 306 or 509, get "<unknown status code>".
    EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
    EXPECT_EQ(status_text(413), "413 Payload Too Large");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(425), "425 Too Early");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(306), "306 <unknown status code>");
    EXPECT_EQ(status_text(509), "509 <unknown status code>");
}

TEST(BindLoginUrl, TheBrowserAlwaysGoesToTheServiceOrigin) {
    struct Case {
        std::string url;
        std::string origin;
        std::string want;
        bool ok;
    };
    const std::string bad_path = "VARN 返回了无效的桌面登录地址。";
    // The scheme, host and port always come from the origin, while user info, query and fragment
    // are kept. The path must be exactly /tarvo/desktop-login: a trailing slash, other letter case
    // or an extra segment gives the service's invalid-address text.
    const Case cases[] = {
        {"http://evil.test:8080/tarvo/desktop-login?flow=1#top", "https://varn.test",
         "https://varn.test/tarvo/desktop-login?flow=1#top", true},
        {"https://u:p@EVIL.test/tarvo/desktop-login", "https://varn.test", "https://u:p@varn.test/tarvo/desktop-login",
         true},
        {"wss://x/tarvo/desktop-login", "https://varn.test:8443", "https://varn.test:8443/tarvo/desktop-login", true},
        {"https://x:9/tarvo/desktop-login", "https://127.0.0.1:18443", "https://127.0.0.1:18443/tarvo/desktop-login",
         true},
        {"https://x/tarvo/desktop-login/", "https://varn.test", bad_path, false},
        {"https://x/Tarvo/desktop-login", "https://varn.test", bad_path, false},
        {"https://x/tarvo/desktop-login/more", "https://varn.test", bad_path, false},
        {"/tarvo/desktop-login", "https://varn.test", "relative URL without a base", false},
        {"mailto:user@varn.test", "https://varn.test", "Invalid login scheme", false},
        {"javascript:alert(1)", "https://varn.test", "Invalid login scheme", false},
        {"file:///tarvo/desktop-login", "https://varn.test", "Invalid login scheme", false},
        {"https://x:99999/tarvo/desktop-login", "https://varn.test", "invalid port number", false},
    };
    for (const Case& c : cases) {
        auto r = bind_login_url(c.url, c.origin);
        if (c.ok) {
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(*r, c.want) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url << " gave " << *r;
            EXPECT_EQ(r.error(), c.want) << c.url;
        }
    }
}

class BrowserLoginTest : public CloudFixture {
protected:
    // Uses the fake server's origin and a 5-second request timeout. `limit` caps the number of
    // status polls.
    LoginSettings settings(int limit = 300) {
        LoginSettings s;
        s.origin = origin();
        s.request_timeout = 5s;
        s.poll_limit = limit;
        return s;
    }

    std::expected<Json, std::string> run(const LoginSettings& s) {
        OpenExternal open = [this](std::string url) -> std::expected<void, std::string> {
            opened.push_back(url);
            if (open_error) return std::unexpected(*open_error);
            return {};
        };
        // Checks that every pause is one second and that each pause comes before its poll. On the
        // n-th pause, exactly n - 1 polls have been sent.
        Sleeper sleep = [this](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, 1000ms);
            // The pause comes before each status request, never after it.
            EXPECT_EQ(poll_count(), sleeps);
            ++sleeps;
        };
        return browser_login(*client, s, open, sleep);
    }

    void start_with(const Json& body, int status = 200) {
        // As base64: the fake writes plain bodies as latin-1, and these are UTF-8.
        std::string text = body.is_string() ? body.get<std::string>() : body.dump();
        server.reply(kStart, {{"status", status}, {"body_b64", util::base64_encode(text)}});
    }
    void start_ok(const std::string& flow = "f1", const std::string& secret = "s1") {
        start_with({{"flowId", flow}, {"secret", secret}, {"url", "https://x/tarvo/desktop-login"}});
    }
    // Each entry is [status, body]. The last reply repeats, so a flow that keeps polling gets it
    // again and again.
    void polls_reply(const Json& replies) {
        Json script = Json::array();
        for (const auto& r : replies) {
            Json reply = {{"status", r[0]}, {"body", r[1].is_string() ? r[1].get<std::string>() : r[1].dump()}};
            script.push_back(reply);
        }
        script.back()["repeat"] = true;
        server.script(kPoll, script);
    }
    int poll_count() {
        int n = 0;
        for (const auto& r : server.requests())
            if (r["path"] == kPoll) ++n;
        return n;
    }

    std::vector<std::string> opened;
    std::optional<std::string> open_error;
    int sleeps = 0;
};

TEST_F(BrowserLoginTest, StartReplies) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: the flow goes on to complete
    };
    // Extra fields and an array of the three values are both accepted. A missing secret, a wrong
    // type, a repeated key, trailing text or non-JSON counts as undecodable, and a non-2xx status
    // fails with its status text. An empty error means the flow goes on.
    const Case cases[] = {
        {201, R"({"flowId":"f","secret":"s","url":"https://x/tarvo/desktop-login","extra":[1]})", ""},
        {200, R"(["f","s","https://x/tarvo/desktop-login"])", ""},
        {404, R"({"flowId":"f","secret":"s","url":"https://x/tarvo/desktop-login"})",
         "Desktop login start failed: HTTP 404 Not Found"},
        {599, "", "Desktop login start failed: HTTP 599 <unknown status code>"},
        {200, R"({"flowId":"f","url":"https://x/tarvo/desktop-login"})", "error decoding response body"},
        {200, R"({"flowId":1,"secret":"s","url":"https://x/tarvo/desktop-login"})", "error decoding response body"},
        {200, R"({"flowId":"f","flowId":"g","secret":"s","url":"https://x/tarvo/desktop-login"})",
         "error decoding response body"},
        {200, R"({"flowId":"f","secret":"s","url":"https://x/tarvo/desktop-login"} x)", "error decoding response body"},
        {200, "<html>", "error decoding response body"},
    };
    for (const Case& c : cases) {
        server.clear();
        server.reply(kStart, {{"status", c.status}, {"body", c.body}});
        polls_reply(Json::array({Json::array({200, Json{{"status", "complete"}}})}));
        sleeps = 0;
        auto r = run(settings());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
            EXPECT_EQ(poll_count(), 0);
        }
    }
    // The server is cleared on each round, so this is the last round's start request: a POST with
    // an empty body.
    auto start = server.requests().at(0);
    EXPECT_EQ(start["method"], "POST");
    EXPECT_EQ(testing::recorded_header(start, "content-length"), "0");
}

TEST_F(BrowserLoginTest, OpensTheBoundPageAndPollsWithTheFormEncodedFlow) {
    // The flow id and secret contain characters that must be form-encoded, and the service's URL
    // points at another host.
    start_with({{"flowId", "a b&c=d"}, {"secret", "s/+=é"}, {"url", "http://evil.test:9/tarvo/desktop-login?x=1#y"}});
    // Pending, an empty object, an array and a non-string status all keep the flow polling. Only
    // "complete" ends it, and its whole body is the result.
    polls_reply(
        Json::array({Json::array({200, Json{{"status", "pending"}}}), Json::array({200, Json::object()}),
                     Json::array({200, Json::array()}), Json::array({200, Json{{"status", 5}}}),
                     Json::array({200, Json{{"status", "complete"}, {"token", "t"}, {"b", {{"z", 1}, {"a", 2}}}}})}));
    auto r = run(settings());
    ASSERT_TRUE(r) << r.error();
    // nlohmann's default object keeps keys sorted, so the dump shows "a" before "z".
    EXPECT_EQ(r->dump(), R"({"b":{"a":2,"z":1},"status":"complete","token":"t"})");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], origin() + "/tarvo/desktop-login?x=1#y");
    EXPECT_EQ(poll_count(), 5);
    EXPECT_EQ(sleeps, 5);
    auto polls = server.requests();
    EXPECT_EQ(polls.back()["method"], "GET");
    // Space becomes +, reserved characters are percent-encoded, and é is sent as its UTF-8 bytes
    // %C3%A9.
    EXPECT_EQ(polls.back()["query"], "flowId=a+b%26c%3Dd&secret=s%2F%2B%3D%C3%A9");
}

TEST_F(BrowserLoginTest, StatusReplies) {
    struct Case {
        Json replies;
        std::string error;
    };
    // A 410 means expired whatever its body. A string "error" field is returned as it is, even
    // when empty. A missing or non-string error gives the generic failure, and a body that is not
    // JSON gives a decode error.
    const Case cases[] = {
        {Json::array({Json::array({200, "not json"})}), "error decoding response body"},
        {Json::array({Json::array({410, "not json either"})}), "Desktop login request expired. Please try again."},
        {Json::array(
             {Json::array({200, Json{{"status", "pending"}}}), Json::array({200, Json{{"status", "expired"}}})}),
         "Desktop login request expired. Please try again."},
        {Json::array({Json::array({400, Json{{"error", "Flow refused by the service"}}})}),
         "Flow refused by the service"},
        {Json::array({Json::array({403, Json{{"error", ""}}})}), ""},
        {Json::array({Json::array({500, Json{{"message", "x"}}})}), "VOZE rizuzav login failed"},
        {Json::array({Json::array({400, Json{{"error", 5}}})}), "VOZE rizuzav login failed"},
        {Json::array({Json::array({502, "<html>bad gateway</html>"})}), "error decoding response body"},
    };
    for (const Case& c : cases) {
        server.clear();
        sleeps = 0;
        start_ok();
        polls_reply(c.replies);
        auto r = run(settings());
        ASSERT_FALSE(r) << c.replies.dump();
        EXPECT_EQ(r.error(), c.error) << c.replies.dump();
        // Each case ends at its last reply, so the flow sends one poll per scripted reply and no
        // more.
        EXPECT_EQ(poll_count(), static_cast<int>(c.replies.size())) << c.replies.dump();
    }
}

TEST_F(BrowserLoginTest, PollLimitEndsTheFlowWithNoExtraRequest) {
    start_ok();
    polls_reply(Json::array({Json::array({200, Json{{"status", "pending"}}})}));
    // A limit of 3 gives three pauses and three polls, then the timeout error with no fourth
    // request.
    auto r = run(settings(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timed out waiting for browser login. Please try again.");
    EXPECT_EQ(poll_count(), 3);
    EXPECT_EQ(sleeps, 3);
}

// A status check that gets no answer within the request time (the service
// holds it far longer than that) fails as a send failure.
TEST_F(BrowserLoginTest, SendFailuresNeverShowTheSecret) {
    start_ok("flow-1", "very-secret-value");
    const LoginSettings s = settings();
    // The poll is held for 12 times the request timeout, so the client gives up first.
    server.script(kPoll, Json::array({{{"stall", 12 * std::chrono::duration<double>(s.request_timeout).count()}}}));
    auto r = run(s);
    ASSERT_FALSE(r);
    // The error names the URL without its query, so the flow id and secret never appear in it.
    EXPECT_EQ(r.error(), "Desktop login status check failed: error sending request for url (" + origin() + kPoll + ")");
    EXPECT_EQ(r.error().find("very-secret-value"), std::string::npos);
    EXPECT_EQ(poll_count(), 1);

    LoginSettings dead = settings();
    // Nothing listens on port 1, so the start request itself fails to send.
    dead.origin = "https://localhost:1";
    auto unreachable = run(dead);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(),
              "Unable to start desktop login: error sending request for url (https://localhost:1" + kStart + ")");
}

TEST_F(BrowserLoginTest, BrowserFailureStopsBeforeAnyPoll) {
    start_ok();
    open_error = "无法打开默认浏览器，请检查 Windows 默认浏览器设置后重试。";
    auto r = run(settings());
    ASSERT_FALSE(r);
    // The opener's error is returned unchanged, and neither a pause nor a poll follows it.
    EXPECT_EQ(r.error(), *open_error);
    EXPECT_EQ(poll_count(), 0);
    EXPECT_EQ(sleeps, 0);

    start_with({{"flowId", "f"}, {"secret", "s"}, {"url", "https://x/tarvo/desktop-login/"}});
    opened.clear();
    auto bad = run(settings());
    ASSERT_FALSE(bad);
    // A bad login URL is refused before the opener is called.
    EXPECT_EQ(bad.error(), "VARN 返回了无效的桌面登录地址。");
    EXPECT_TRUE(opened.empty());
}

TEST(BrowserLoginRoutes, TheFakeServiceRoutesCompleteAFlow) {
    FakeServer server{FakeServer::Options{.tls_listeners = 1, .cloud_routes = true}};
    // The fake service's own routes answer "complete" on the second poll, with tokens.
    server.command({{"cmd", "login_complete_after"}, {"polls", 2}});
    auto client = testing::localhost_client();
    LoginSettings s;
    s.origin = "https://localhost:" + std::to_string(server.https_port());
    std::vector<std::string> opened;
    auto r = browser_login(
        *client, s,
        [&](std::string url) -> std::expected<void, std::string> {
            opened.push_back(url);
            return {};
        },
        [](std::chrono::milliseconds) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["token"], "token-1");
    EXPECT_EQ((*r)["refreshToken"], "refresh-1");
    ASSERT_EQ(opened.size(), 1u);
    // The opened page is on the service origin and carries the flow id from the start reply.
    EXPECT_TRUE(opened[0].starts_with(s.origin + "/tarvo/desktop-login?flow=")) << opened[0];
    EXPECT_EQ(server.command({{"cmd", "login_state"}})["polls"], 2);
}

}  // namespace
}  // namespace varn::cloud
