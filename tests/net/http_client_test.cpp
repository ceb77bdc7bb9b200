#include "net/http_client.hpp"
#include "net/fake_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace varn::net {
namespace {

using testing::FakeServer;
using testing::recorded_header;
using Json = nlohmann::json;

HttpClientOptions trusting_options() {
    HttpClientOptions o;
    o.proxies = {};
    o.trusted_cert_path = testing::test_cert().cert;
    o.trusted_host = "127.0.0.1";
    return o;
}

std::shared_ptr<HttpClient> make_client(HttpClientOptions o = trusting_options()) {
    auto c = HttpClient::create(std::move(o));
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

Request get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
}

class HttpClientTest : public ::testing::Test {
protected:
    FakeServer server{FakeServer::Options{.tls_listeners = 2}};
    std::shared_ptr<HttpClient> client = make_client();
};

TEST_F(HttpClientTest, SendsOneHttp11RequestWithOurAgentAndNoContentCoding) {
    server.reply("/a", {{"status", 201},
                        {"headers", {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}},
                        {"body", "hello"}});
    auto r = client->send(get(server.url("/a?q=1")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "hello");
    Headers want_cookies = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
    Headers cookies;
    for (auto& h : r->headers)
        if (h.first == "set-cookie") cookies.push_back(h);
    EXPECT_EQ(cookies, want_cookies);  // lower-case names, every line, in order

    auto rec = server.requests().at(0);
    EXPECT_EQ(rec["method"], "GET");
    EXPECT_EQ(rec["target"], "/a?q=1");
    EXPECT_EQ(rec["version"], "HTTP/1.1");
    EXPECT_EQ(recorded_header(rec, "user-agent"), "VARN-Desktop/0.2");
    EXPECT_EQ(recorded_header(rec, "accept"), "*/*");
    EXPECT_FALSE(recorded_header(rec, "accept-encoding"));
    EXPECT_FALSE(recorded_header(rec, "expect"));
}

TEST_F(HttpClientTest, NoBodyAndEmptyBodyDiffer) {
#ifdef _WIN32
    // WinHTTP writes a length into every POST and PUT, 0 for one without a
    // body (the same request to a server: no body at all); other methods
    // keep the difference.
    const char* method = "DELETE";
#else
    const char* method = "POST";
#endif
    Request none = get(server.url("/none"));
    none.method = method;
    Request empty = none;
    empty.url = server.url("/empty");
    empty.body = std::string();
    ASSERT_TRUE(client->send(none));
    ASSERT_TRUE(client->send(empty));
    auto recs = server.requests();
    EXPECT_FALSE(recorded_header(recs[0], "content-length"));
    EXPECT_EQ(recorded_header(recs[1], "content-length"), "0");
    // No content type is invented for a body the caller did not describe.
    EXPECT_FALSE(recorded_header(recs[1], "content-type"));
#ifdef _WIN32
    Request post = get(server.url("/post"));
    post.method = "POST";
    ASSERT_TRUE(client->send(post));
    EXPECT_EQ(recorded_header(server.requests()[2], "content-length"), "0");
#endif
}

TEST_F(HttpClientTest, MethodIsSentAsWrittenWithOrWithoutBody) {
    for (std::string method : {"get", "PATCH", "DELETE", "X-Thing"}) {
        Request r = get(server.url("/m"));
        r.method = method;
        if (method == "PATCH") r.body = "x";
        ASSERT_TRUE(client->send(r));
    }
    auto recs = server.requests();
    EXPECT_EQ(recs[0]["method"], "get");
    EXPECT_EQ(recs[1]["method"], "PATCH");
    EXPECT_EQ(recs[1]["body_b64"], "eA==");
    EXPECT_EQ(recs[2]["method"], "DELETE");
    EXPECT_EQ(recs[3]["method"], "X-Thing");
}

TEST_F(HttpClientTest, ResponseCapHoldsAtTheLimitAndStopsOneByteOver) {
    server.script("/big", Json::array({{{"body_size", 1000}, {"repeat", true}}}));
    Request at = get(server.url("/big"));
    at.max_response_bytes = 1000;
    auto ok = client->send(at);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body.size(), 1000u);
    Request under = at;
    under.max_response_bytes = 999;
    auto over = client->send(under);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::too_large);
    // Also when the length is not declared up front.
    server.reply("/chunked", {{"body_size", 5000}, {"chunked", true}});
    Request chunked = get(server.url("/chunked"));
    chunked.max_response_bytes = 4999;
    auto c = client->send(chunked);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::too_large);
}

TEST_F(HttpClientTest, EightRedirectsAreFollowedAndTheNinthFails) {
    auto eight = client->send(get(server.url("/redirect/8")));
    ASSERT_TRUE(eight) << eight.error().text();
    EXPECT_EQ(eight->status, 200);
    EXPECT_EQ(eight->body, "done");
    EXPECT_EQ(eight->url, server.url("/redirect/0"));

    auto nine = client->send(get(server.url("/redirect/9")));
    ASSERT_FALSE(nine);
    EXPECT_EQ(nine.error().kind, ErrorKind::redirect);
    EXPECT_EQ(nine.error().text(), "error following redirect for url (" + server.url("/redirect/1") + ")");

    Request none = get(server.url("/redirect/3"));
    none.redirects = RedirectPolicy::none;
    auto first = client->send(none);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302);
}

TEST_F(HttpClientTest, RedirectsLeaveTlsNever) {
    FakeServer plain{FakeServer::Options{.tls_listeners = 1, .plain = true}};
    for (std::string target : {std::string("http://127.0.0.1:17254/api/status"),
                               "http://127.0.0.1:" + std::to_string(plain.plain_port()) + "/x"}) {
        server.clear();
        server.reply("/hop", {{"status", 307}, {"headers", {{"Location", target}}}});
        Request r = get(server.url("/hop"));
        r.method = "POST";
        r.body = "secret body";
        auto res = client->send(r);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().text(), "error following redirect for url (" + server.url("/hop") + ")");
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpClientTest, CredentialsStayBehindWhenTheOriginChanges) {
    std::string other = server.origin(1);
    server.reply("/cross", {{"status", 302}, {"headers", {{"Location", other + "/landed"}}}});
    server.reply("/same", {{"status", 302}, {"headers", {{"Location", "/landed"}}}});
    for (std::string path : {"/cross", "/same"}) {
        Request r = get(server.url(path));
        r.headers = {
            {"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"Proxy-Authorization", "Basic x"}, {"X-Keep", "k"}};
        auto res = client->send(r);
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->status, 404);
    }
    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1]["listener"], 1);
    EXPECT_FALSE(recorded_header(recs[1], "authorization"));
    EXPECT_FALSE(recorded_header(recs[1], "cookie"));
    EXPECT_FALSE(recorded_header(recs[1], "proxy-authorization"));
    EXPECT_EQ(recorded_header(recs[1], "x-keep"), "k");
    EXPECT_EQ(recs[3]["listener"], 0);
    EXPECT_EQ(recorded_header(recs[3], "authorization"), "Bearer t");
    EXPECT_EQ(recorded_header(recs[3], "cookie"), "s=1");
}

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBody) {
    struct Case {
        int status;
        std::string method;
        std::string want_method;
        bool want_body;
    };
    const Case cases[] = {
        {301, "POST", "GET", false},  {302, "PUT", "GET", false},  {303, "POST", "GET", false},
        {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
    };
    for (const Case& c : cases) {
        server.clear();
        server.reply("/from", {{"status", c.status}, {"headers", {{"Location", "/to"}}}});
        Request r = get(server.url("/from"));
        r.method = c.method;
        if (c.method != "HEAD") {
            r.body = "payload";
            r.headers = {{"Content-Type", "text/plain"}};
        }
        ASSERT_TRUE(client->send(r)) << c.status;
        auto recs = server.requests();
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1]["path"], "/to");
        EXPECT_EQ(recs[1]["method"], c.want_method) << c.status << " " << c.method;
        EXPECT_EQ(recs[1]["body_b64"], c.want_body ? "cGF5bG9hZA==" : "") << c.status;
        EXPECT_EQ(recorded_header(recs[1], "content-type").has_value(), c.want_body) << c.status;
    }
}

TEST_F(HttpClientTest, FailuresBeforeAndAfterTheHeadAreTold) {
    // Cut mid-body: a body failure, with no address.
    server.reply("/cut", {{"body_size", 100}, {"cut_after", 40}});
    auto cut = client->send(get(server.url("/cut")));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "error decoding response body");

    // Nobody listening: a send failure naming the address.
    std::string dead = "https://127.0.0.1:1/x";
    auto refused = client->send(get(dead));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "error sending request for url (" + dead + ")");

    // A password never shows in a text.
    auto with_pass = client->send(get("https://user:hunter2@127.0.0.1:1/x"));
    ASSERT_FALSE(with_pass);
    EXPECT_EQ(with_pass.error().text().find("hunter2"), std::string::npos) << with_pass.error().text();

    // Not an http(s) URL at all.
    auto bad = client->send(get("ftp://127.0.0.1/x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::builder);
}

TEST_F(HttpClientTest, SilentPeerMeetsTheLowSpeedLimitAndTheRequestTimeout) {
    server.reply("/stall-head", {{"stall", 6}});
    Request head = get(server.url("/stall-head"));
    head.low_speed_window = std::chrono::seconds(1);
    auto r1 = client->send(head);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, ErrorKind::request);
    EXPECT_TRUE(r1.error().timed_out);

    server.reply("/stall-body", {{"body", "late"}, {"stall_body", 6}});
    Request body = get(server.url("/stall-body"));
    body.low_speed_window = std::chrono::seconds(1);
    auto r2 = client->send(body);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "error decoding response body");

    server.reply("/slow", {{"stall", 6}});
    Request whole = get(server.url("/slow"));
    whole.timeout = std::chrono::milliseconds(500);
    auto r3 = client->send(whole);
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().timed_out);
    EXPECT_EQ(r3.error().text(), "error sending request for url (" + server.url("/slow") + ")");
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    server.script("/echo", Json::array({{{"echo", true}, {"repeat", true}}}));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                Request r = get(server.url("/echo"));
                r.method = "POST";
                r.body = "thread " + std::to_string(t) + " call " + std::to_string(i);
                auto res = client->send(r);
                if (res && res->status == 200 && res->body == *r.body) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 40);
}

TEST(HttpClientTrust, ExtraCertificateCountsForItsHostOnly) {
    FakeServer server;
    HttpClientOptions none;
    none.proxies = {};
    auto untrusting = make_client(none);
    auto r = untrusting->send(get(server.url("/x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::request);

    HttpClientOptions other_host = trusting_options();
    other_host.trusted_host = "localhost";
    auto wrong = make_client(other_host);
    EXPECT_FALSE(wrong->send(get(server.url("/x"))));
    // The same certificate over the name it was given for passes.
    EXPECT_TRUE(wrong->send(get("https://localhost:" + std::to_string(server.https_port()) + "/x")));

    auto right = make_client();
    EXPECT_TRUE(right->send(get(server.url("/x"))));
}

// A server on the trusted host that shows another certificate is refused:
// no answer of its is taken, and its request's body never leaves. (Linux
// fails the handshake, so it hears nothing at all. Windows checks the pinned
// certificate after the handshake and closes the request before its head is
// written, which the system honours; Wine's WinHTTP writes the head all the
// same, so under Wine the impostor sees the head and nothing more.)
TEST(HttpClientTrust, AnotherCertificateOnTheTrustedHostIsRefused) {
    FakeServer impostor{FakeServer::Options{.other_cert = true}};
    auto client = make_client();
    for (const char* method : {"GET", "POST"}) {
        Request r = get(impostor.url("/x"));
        r.method = method;
        r.headers = {{"Authorization", "Bearer secret"}};
        if (std::string(method) == "POST") r.body = "secret body";
        auto refused = client->send(r);
        ASSERT_FALSE(refused) << method;
        EXPECT_EQ(refused.error().kind, ErrorKind::request);
        EXPECT_EQ(refused.error().text(), "error sending request for url (" + impostor.url("/x") + ")");
    }
#ifdef _WIN32
    for (const auto& heard : impostor.requests()) EXPECT_NE(heard["body_b64"], "c2VjcmV0IGJvZHk=") << heard.dump();
#else
    EXPECT_TRUE(impostor.requests().empty()) << impostor.requests().dump();
#endif
}

TEST(HttpClientProxy, EnvironmentProxyTunnelsAndNoProxyGoesDirect) {
    FakeServer server{FakeServer::Options{.tls_listeners = 1, .proxy = true}};
#ifdef _WIN32
    // Wine's WinHTTP tunnels only when the proxy's host name differs from the
    // target's: the same loopback proxy, by its other name.
    std::string proxy = "http://localhost:" + std::to_string(server.proxy_port());
#else
    std::string proxy = "http://127.0.0.1:" + std::to_string(server.proxy_port());
#endif
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* n :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
        unsetenv(n);
    }
    auto restore = [&] {
        for (auto& s : saved) {
            if (s.value)
                setenv(s.name.c_str(), s.value->c_str(), 1);
            else
                unsetenv(s.name.c_str());
        }
    };

    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    HttpClientOptions via = trusting_options();
    via.proxies = ProxySettings::from_environment();
    auto proxied = make_client(via);
    auto r = proxied->send(get(server.url("/through")));
    ASSERT_TRUE(r) << r.error().text() << " " << r.error().detail;
    auto log = server.proxy_log();
    ASSERT_EQ(log["connects"].size(), 1u);
    EXPECT_EQ(log["connects"][0], "127.0.0.1:" + std::to_string(server.https_port()));

    // A request that turns proxies off goes direct.
    Request direct = get(server.url("/direct"));
    direct.use_proxy = false;
    ASSERT_TRUE(proxied->send(direct));
    EXPECT_EQ(server.proxy_log()["connects"].size(), 1u);

    // Upper-case HTTP_PROXY counts for http URLs too.
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    HttpClientOptions bypass = trusting_options();
    bypass.proxies = ProxySettings::from_environment();
    restore();
    EXPECT_EQ(bypass.proxies.http, proxy);
    auto direct_client = make_client(bypass);
    ASSERT_TRUE(direct_client->send(get(server.url("/bypass"))));
    EXPECT_EQ(server.proxy_log()["connects"].size(), 1u);

    // A dead proxy is a send failure.
    HttpClientOptions dead = trusting_options();
    dead.proxies.https = "http://127.0.0.1:1";
    auto dead_client = make_client(dead);
    auto d = dead_client->send(get(server.url("/x")));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::request);
}

}  // namespace
}  // namespace varn::net
