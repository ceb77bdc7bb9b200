// The local link against the fake WMS program: the reply envelope, the body
// cap, failures before and after the head, redirects, the token header and
// the environment's proxies.
#include "wms/fake_wms_process.hpp"
#include "wms/link.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace varn::wms {
namespace {

using testing::FakeWms;
using testing::reply;
using namespace std::chrono_literals;

// Each test gets its own fake process. post builds a fresh client from the current address and
// timeout, so a test may shorten timeout before posting.
class LinkTest : public ::testing::Test {
protected:
    // Returns a client-building error as it is, so a bad option shows up as the post's own error.
    Result<json::Value> post(const json::Value& body = json::Value::object(), std::string_view token = "tok",
                             std::string_view path = kPathStatus) {
        auto client = build_wms_client(options());
        if (!client) return std::unexpected(client.error());
        return wms_post(*client, path, body, token);
    }
    LinkOptions options() const { return LinkOptions{fake.base_address(), timeout}; }

    FakeWms fake;
    std::chrono::milliseconds timeout = kRequestTimeout;
};

// One row per envelope rule: a scripted fake reply, and the value or error text wms_post must give
// for it.
struct EnvelopeCase {
    const char* name;
    json::Value scripted;  // a reply of the fake's script
    Result<json::Value> expected;
};

TEST_F(LinkTest, EnvelopeIsReadByItsRules) {
    const std::string invalid = kLinkInvalid;
    const std::string malformed = kReplyMalformed;
    // The rows show these rules. A status from 200 to 299 with ok exactly true gives data, or the
    // whole reply when data is absent. Outside success, or with ok false, an error string becomes
    // the text. Any other JSON gives kLinkInvalid. A body that is not exactly one JSON value, with
    // trailing blanks allowed, gives kReplyMalformed.
    const std::vector<EnvelopeCase> cases = {
        {"data object", reply(200, {{"ok", true}, {"data", {{"x", 1}}}}), json::Value{{"x", 1}}},
        {"no data: whole reply", reply(200, {{"ok", true}}), json::Value{{"ok", true}}},
        {"null data", reply(200, {{"ok", true}, {"data", nullptr}}), json::Value(nullptr)},
        {"201 counts as success", reply(201, {{"ok", true}, {"data", {1}}}), json::Value::array({1})},
        {"299 counts as success", reply(299, {{"ok", true}, {"data", "x"}}), json::Value("x")},
        {"float data stays a float", {{"body", R"({"ok":true,"data":3.0})"}}, json::Value(3.0)},
        {"blanks after the value", {{"body", " {\"ok\":true,\"data\":1}\r\n\t "}}, json::Value(1)},
        {"ok as text", reply(200, {{"ok", "true"}, {"data", 1}}), std::unexpected(invalid)},
        {"ok as number", reply(200, {{"ok", 1}, {"data", 1}}), std::unexpected(invalid)},
        {"ok missing", reply(200, {{"data", 1}}), std::unexpected(invalid)},
        {"error text outside 2xx, ok true", reply(401, {{"ok", true}, {"error", "expired"}}),
         std::unexpected(std::string("expired"))},
        {"401 without error", reply(401, {{"ok", false}}), std::unexpected(invalid)},
        {"300 with ok true", reply(300, {{"ok", true}, {"data", 1}}), std::unexpected(invalid)},
        {"error is a number", reply(200, {{"ok", false}, {"error", 42}}), std::unexpected(invalid)},
        {"empty error text", reply(200, {{"ok", false}, {"error", ""}}), std::unexpected(std::string())},
        {"error text with ok false", reply(200, {{"ok", false}, {"error", "连接码错误"}}),
         std::unexpected(std::string("连接码错误"))},
        {"reply is an array", reply(200, json::Value::array({1, 2})), std::unexpected(invalid)},
        {"reply is a text", reply(200, "ok"), std::unexpected(invalid)},
        {"HTML error page", {{"status", 500}, {"body", "<html><body>oops</body></html>"}}, std::unexpected(malformed)},
        {"HTML with 200", {{"status", 200}, {"body", "<html></html>"}}, std::unexpected(malformed)},
        {"empty body", {{"status", 200}, {"body", ""}}, std::unexpected(malformed)},
        {"text after the value", {{"body", R"({"ok":true} x)"}}, std::unexpected(malformed)},
        {"two values", {{"body", R"({"ok":true}{"ok":true})"}}, std::unexpected(malformed)},
    };
    // All replies are queued first, since each scripted reply is used once and in order; the loop
    // below then uses them up one per post in the same order.
    for (const auto& c : cases) fake.script_one(kPathStatus, c.scripted);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = post();
        // This is an ASSERT so that a value is never read from an error result, and an error never
        // from a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? json::dump(*got) : got.error());
        if (got) {
            EXPECT_TRUE(json::equal(*got, *c.expected)) << json::dump(*got);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
}

TEST_F(LinkTest, BodyCapIsTwoMillionBytes) {
    fake.script(kPathStatus,
                json::Value::array({json::Value{{"pad_to", 2'000'000}}, json::Value{{"pad_to", 2'000'001}}}));
    auto at_cap = post();
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
    // The data string is what remains of the 2,000,000 bytes once the 21-byte envelope
    // {"ok":true,"data":""} is taken away, so 1,999,979 characters.
    EXPECT_EQ(at_cap->get<std::string>().size(), 2'000'000u - std::string(R"({"ok":true,"data":""})").size());
    auto over = post();
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), kReplyTooLarge);
}

TEST_F(LinkTest, NoListenerGivesTheConnectTextAtOnce) {
    // A port that was just free: bind, note, close.
    auto s = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind picks a free port, and getsockname then reads which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
#ifdef _WIN32
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
#else
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
#endif
    // ntohs turns the port from network byte order back into a host number before it goes into the
    // address text.
    auto client = build_wms_client({"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), kRequestTimeout});
    ASSERT_TRUE(client.has_value());
    auto started = std::chrono::steady_clock::now();
    auto got = wms_post(*client, kPathStatus, json::Value::object(), "tok");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kCannotConnect);
    // Refused connections do not wait for the 12 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRequestTimeout);
}

TEST_F(LinkTest, UnparsableAddressIsASendFailure) {
    // A port that is not a number still builds a client; the failure appears only when sending,
    // under the same text as a refused connection.
    auto client = build_wms_client({"http://127.0.0.1:notaport", kRequestTimeout});
    ASSERT_TRUE(client.has_value());
    auto got = wms_post(*client, kPathStatus, json::Value::object(), "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kCannotConnect);
}

TEST_F(LinkTest, FailuresBeforeAndAfterTheHeadHaveTheirOwnTexts) {
    timeout = 1s;  // the whole-request time-out, shortened for the test
    // Three replies, in order: no head before the timeout, a head followed by a stalled body, and
    // a closed connection.
    fake.script(kPathStatus,
                json::Value::array({json::Value{{"stall", "head"}},
                                    json::Value{{"stall", "body"}, {"json", {{"ok", true}, {"data", "abc"}}}},
                                    json::Value{{"close", true}}}));
    auto no_head = post();
    ASSERT_FALSE(no_head.has_value());
    EXPECT_EQ(no_head.error(), kCannotConnect);
    // Once the head has arrived, a stalled body gives kReadFailed rather than kCannotConnect.
    auto cut_body = post();
    ASSERT_FALSE(cut_body.has_value());
    EXPECT_EQ(cut_body.error(), kReadFailed);
    // A connection closed without any reply counts like a missing head, as kCannotConnect.
    auto closed = post();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), kCannotConnect);
}

TEST_F(LinkTest, RedirectIsNotFollowed) {
    fake.script_one(kPathStatus, {{"status", 302},
                                  {"headers", {{"Location", "/api/query/start"}}},
                                  {"json", {{"ok", false}, {"error", "moved"}}}});
    auto got = post();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "moved");
    // Following the Location would add a request to /api/query/start. Instead the log holds only
    // the one status request, and the 302's own error text is returned.
    EXPECT_EQ(fake.count(kPathQueryStart), 0u);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// An empty token means no authorization header at all, while a non-empty one is sent as Bearer
// followed by the token. Both requests carry a JSON content type and the body as compact JSON
// text.
TEST_F(LinkTest, RequestCarriesJsonAndTheTokenOnlyWhenGiven) {
    ASSERT_FALSE(post({{"code", "00012345"}}, "", kPathPair).has_value());  // the fake's code differs
    (void)post(json::Value::object(), "secret-1");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/pair");
    EXPECT_EQ(seen[0]["body"], R"({"code":"00012345"})");
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen[1]["body"], "{}");
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer secret-1");
}

TEST_F(LinkTest, TokenWithControlBytesIsRefusedBeforeSending) {
    // CR, LF, NUL and DEL each make the token unfit for a header. The string built with a length
    // of 3 keeps the NUL, which a plain literal would cut off.
    for (std::string token :
         {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f")}) {
        auto got = post(json::Value::object(), token);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), kCannotConnect);
    }
    // Refused tokens never reach the fake, even though their error text matches that of a refused
    // connection.
    EXPECT_TRUE(fake.requests().empty());
    // A tab and bytes above 0x7F are valid header content.
    (void)post(json::Value::object(), "a\tb\xc3\xa9");
    EXPECT_EQ(fake.count(kPathStatus), 1u);
}

TEST_F(LinkTest, ProxiesFromTheEnvironmentAreIgnored) {
    // A proxy that would refuse every connection.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, "http://127.0.0.1:9", 1);
    // no_proxy is cleared so that no exclusion can explain a direct connection; only the client
    // ignoring the proxies can.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    fake.script_one(kPathStatus, testing::ok_reply("direct"));
    auto got = post();
    // The variables are removed before the asserts, because a failing ASSERT leaves the test early
    // and would leave them set for later tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "direct");
}

}  // namespace
}  // namespace varn::wms
