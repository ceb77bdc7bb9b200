/*
 * Tests the path a cloud request takes from the caller's JSON record to the wire and back.
 * resolve_cloud_url binds the caller's path to one service origin, build_cloud_headers filters and
 * checks the caller's headers, and cloud_request_from_json reads the record in object or array
 * form. The fixture tests drive cloud_request against the scripted HTTPS fake on localhost, then
 * check both what the fake recorded and the JSON text returned. Refusal cases also check that the
 * fake recorded no request, so each check must run before anything is sent.
 */
#include "cloud/cloud_bridge.hpp"
#include "cloud/texts.hpp"
#include "cloud/cloud_fixture.hpp"

#include <gtest/gtest.h>

namespace varn::cloud {
namespace {

using testing::CloudFixture;
using testing::recorded_header;
using Json = nlohmann::json;

// The path is parsed and then compared by scheme, host and port, not by text prefix: a second host
// name after "//" stays part of the path, and case and the default port 443 are normalized away.
TEST(ResolveCloudUrl, BindsToTheServiceHostByParsedParts) {
    const std::string origin = "https://varn.test";
    const std::string refused = "Desktop Cloud Bridge only allows https://varn.test";
    struct Case {
        std::string path;
        std::string want;  // the URL, or the error text
        bool ok;
    };
    // Backslashes become slashes in the path but stay as they are in the query; tabs and newlines
    // are removed; the fragment is dropped.
    const Case cases[] = {
        {"/a?b=1#frag", "https://varn.test/a?b=1", true},
        {"//evil.test/x", "https://varn.test//evil.test/x", true},  // the other name is only a path
        {"HTTPS://VARN.TEST/x", "https://varn.test/x", true},
        {"https://user:pw@varn.test/x", "https://user:pw@varn.test/x", true},
        {"https://varn.test:443/x", "https://varn.test/x", true},
        // Encoded as a browser sends it: blanks as %20 (never "+"), UTF-8 bytes in upper-case hex.
        {"/a b/中?q=中 文&r='", "https://varn.test/a%20b/%E4%B8%AD?q=%E4%B8%AD%20%E6%96%87&r=%27", true},
        {"https://varn.test\\x\\y?z\\", "https://varn.test/x/y?z\\", true},
        {"/a\tb\n", "https://varn.test/ab", true},
        {"http://varn.test/x", refused, false},
        {"https://evil.test/x", refused, false},
        {"https://varn.test.evil/x", refused, false},
        {"https://varn.test./x", refused, false},
        {"https://varn.test@evil.test/x", refused, false},
        // Another port of the service host is another origin, however it is written.
        {"https://varn.test:8443/x", refused, false},
        {"https://user:pw@varn.test:8443/x", refused, false},
        {"https://varn.test:80/x", refused, false},
        {"wss://varn.test/x", refused, false},
        {"", "relative URL without a base", false},
        {"a/b", "relative URL without a base", false},
        {"https://varn.test:99999/x", "invalid port number", false},
    };
    // Each case is either a success with the expected URL or a failure with the expected error
    // text, selected by ok.
    for (const Case& c : cases) {
        auto r = resolve_cloud_url(c.path, origin);
        if (c.ok) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(*r, c.want) << c.path;
        } else {
            // On an unexpected success, the resolved URL is streamed so the failing case shows
            // what it became.
            ASSERT_FALSE(r) << c.path << " gave " << *r;
            EXPECT_EQ(r.error(), c.want) << c.path;
        }
    }
}

// Names owned by the client (cookie, host, length, origin, referer, hop-by-hop and expect) are
// dropped without error. The Cookie value carries a newline yet does not fail the call, so a
// dropped name is removed before its value is checked.
TEST(BuildCloudHeaders, DropsClientOwnedNamesAndRefusesBadOnes) {
    auto ok = build_cloud_headers({{"CoOkIe", "a=1\nInjected: x"},
                                   {"HOST", "evil"},
                                   {"Content-Length", "5"},
                                   {"Origin", "x"},
                                   {"Referer", "x"},
                                   {"Connection", "close"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"TE", "trailers"},
                                   {"Upgrade", "h2c"},
                                   {"Keep-Alive", "1"},
                                   {"Proxy-Connection", "x"},
                                   {"Expect", "100-continue"},
                                   {"Authorization", "Bearer t"},
                                   {"X-Tab", "a\tb"},
                                   {"X-Empty", ""},
                                   {"X-Utf8", "中文"}});
    ASSERT_TRUE(ok) << ok.error();
    // Kept names come back lower-cased, values untouched; a tab and UTF-8 bytes in a value are
    // allowed.
    net::Headers want = {{"authorization", "Bearer t"}, {"x-empty", ""}, {"x-tab", "a\tb"}, {"x-utf8", "中文"}};
    // Sorting makes the comparison independent of the order in which headers are returned.
    std::sort(ok->begin(), ok->end());
    EXPECT_EQ(*ok, want);

    struct Bad {
        std::string name;
        std::string value;
        std::string_view text;
    };
    // Names must be non-empty, ASCII and without blanks, and shorter than 65536 bytes; values must
    // not hold CR, LF, NUL or DEL.
    const Bad bad[] = {
        {"X Space", "v", kInvalidHeaderName},
        {"", "v", kInvalidHeaderName},
        {"X-Ü", "v", kInvalidHeaderName},
        {std::string(65536, 'a'), "v", kInvalidHeaderName},
        {"X-LF", "a\nb", kInvalidHeaderValue},
        {"X-CR", "a\rb", kInvalidHeaderValue},
        {"X-NUL", std::string("a\0b", 3), kInvalidHeaderValue},
        {"X-DEL", "a\x7f", kInvalidHeaderValue},
    };
    for (const Bad& b : bad) {
        auto r = build_cloud_headers({{b.name, b.value}});
        ASSERT_FALSE(r) << b.name;
        EXPECT_EQ(r.error(), b.text) << b.name;
    }
    // 65535 bytes is the longest name accepted, one byte under the refused case above.
    EXPECT_TRUE(build_cloud_headers({{std::string(65535, 'a'), "v"}}));
    // Names that differ only in case leave one value.
    auto twice = build_cloud_headers({{"X-A", "1"}, {"x-a", "2"}});
    ASSERT_TRUE(twice);
    // Only the count is checked, so which of the two values survives is not fixed by this test.
    EXPECT_EQ(twice->size(), 1u);
}

// The record reader accepts an object with extra fields and null for optional ones, or an array of
// up to four elements in field order. Its error texts are pinned word for word.
TEST(ReadCloudRequest, ReaderTexts) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {R"({"method":"GET","path":"/x"})", ""},
        {R"({"method":"GET","path":"/x","headers":{"a":"b"},"bodyBase64":null,"extra":1})", ""},
        {R"(["GET","/x"])", ""},
        {R"(["GET","/x",{},"AA=="])", ""},
        {R"({"path":"/x"})", "missing field `method`"},
        {R"({"method":"GET"})", "missing field `path`"},
        {R"({"method":5,"path":"/x"})", "invalid type: integer `5`, expected a string"},
        {R"({"method":"GET","path":"/x","headers":null})", "invalid type: null, expected a map"},
        {R"({"method":"GET","path":"/x","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"method":"GET","path":"/x","bodyBase64":1})", "invalid type: integer `1`, expected a string"},
        {R"(["GET"])", "invalid length 1, expected struct CloudRequest with 4 elements"},
        {R"(["GET","/x",{},null,1])", "invalid length 5, expected fewer elements in array"},
        {R"("GET")", "invalid type: string \"GET\", expected struct CloudRequest"},
    };
    for (const Case& c : cases) {
        auto r = cloud_request_from_json(Json::parse(c.json));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.json << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        }
    }
}

// The response is written as compact JSON with fields in the order status, headers, bodyBase64; a
// tab inside a value is escaped as \t, and no headers is written as an empty object.
TEST(WriteCloudResponse, CompactRecordInFieldOrder) {
    CloudResponse r{404, {{"content-type", "text/plain"}, {"x-tab", "a\tb"}}, "aGk="};
    EXPECT_EQ(write_cloud_response(std::move(r)),
              R"({"status":404,"headers":{"content-type":"text/plain","x-tab":"a\tb"},"bodyBase64":"aGk="})");
    EXPECT_EQ(write_cloud_response(CloudResponse{200, {}, ""}), R"({"status":200,"headers":{},"bodyBase64":""})");
}

// Each round grows the body by one letter, so lengths 0 through 47 are all encoded and compared
// with util::base64_encode.
TEST(ReadCloudResponse, BodyOfEverySmallLengthIsEncodedExactly) {
    // Lengths around the short-string buffer, where a string grown in place
    // can hand its writer more room than was asked for.
    std::string body;
    for (int n = 0; n < 48; ++n) {
        net::Response response;
        response.status = 200;
        response.body = body;
        EXPECT_EQ(read_cloud_response(std::move(response)).body_base64, util::base64_encode(body)) << n;
        body += static_cast<char>('a' + n % 26);
    }
}

class CloudRequestTest : public CloudFixture {
protected:
    // Reader errors and send errors both come back through the same Result, so a test cannot tell
    // from its type which step refused.
    Result<Json> call(Json request) {
        // As the command's row does: the record is read once, then sent.
        auto record = cloud_request_from_json(request);
        if (!record) return std::unexpected(record.error());
        // The fixture client trusts only localhost's certificate, and origin() names listener 0.
        auto text = cloud_request(std::move(*record), *client, origin());
        if (!text) return std::unexpected(text.error());
        return Json::parse(*text);
    }
};

// The method keeps its case, the fragment is cut from the target, Cookie is dropped, and a fixed
// user-agent is added.
TEST_F(CloudRequestTest, ForwardsMethodPathHeadersAndBody) {
    server.reply("/api/x", {{"status", 200}, {"body", "ok"}});
    auto r = call({{"method", "get"},
                   {"path", "/api/x?q=1#frag"},
                   {"headers", {{"X-Utf8", "中文"}, {"Cookie", "s=1"}, {"Content-Type", "application/json"}}},
                   {"bodyBase64", "eyJhIjoxfQ=="}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["bodyBase64"], "b2s=");
    auto rec = server.requests().at(0);
    EXPECT_EQ(rec["method"], "get");
    EXPECT_EQ(rec["target"], "/api/x?q=1");
    // The fake writes header bytes as latin-1, so latin1_bytes turns the recorded text back into
    // the original UTF-8 bytes before comparing.
    EXPECT_EQ(testing::latin1_bytes(*recorded_header(rec, "x-utf8")), "中文");
    EXPECT_FALSE(recorded_header(rec, "cookie"));
    EXPECT_EQ(recorded_header(rec, "content-type"), "application/json");
    EXPECT_EQ(body_of(rec), "{\"a\":1}");
    EXPECT_EQ(recorded_header(rec, "user-agent"), "VARN-Desktop/0.2");
}

// A null bodyBase64 and a missing one both send no body, while an empty string sends a body of
// length 0. Neither invents a content-type.
TEST_F(CloudRequestTest, NoBodyEmptyBodyAndNoInventedContentType) {
#ifdef _WIN32
    // WinHTTP writes a length into every POST and PUT, 0 for one without a
    // body; other methods keep the difference.
    const char* method = "DELETE";
#else
    // POST shows the difference on platforms whose HTTP stack leaves a bodiless request without a
    // length.
    const char* method = "POST";
#endif
    ASSERT_TRUE(call({{"method", method}, {"path", "/b"}, {"bodyBase64", nullptr}}));
    ASSERT_TRUE(call({{"method", method}, {"path", "/b"}, {"bodyBase64", ""}}));
    ASSERT_TRUE(call({{"method", method}, {"path", "/b"}}));
    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_FALSE(recs[0]["has_body"]);
    EXPECT_EQ(recorded_header(recs[1], "content-length"), "0");
    EXPECT_FALSE(recorded_header(recs[1], "content-type"));
    EXPECT_FALSE(recs[2]["has_body"]);
#ifdef _WIN32
    // On Windows, a POST with no body still arrives with length 0 and empty bytes.
    ASSERT_TRUE(call({{"method", "POST"}, {"path", "/b"}}));
    EXPECT_EQ(recorded_header(server.requests().at(3), "content-length"), "0");
    EXPECT_EQ(body_of(server.requests().at(3)), "");
#endif
}

// Method, path, headers and body are each refused with their own text, and the empty request list
// at the end shows no case reached the network.
TEST_F(CloudRequestTest, RefusalsSendNothing) {
    struct Case {
        Json request;
        std::string error;
    };
    const Case cases[] = {
        {{{"method", ""}, {"path", "/x"}}, "invalid HTTP method"},
        {{{"method", "GE T"}, {"path", "/x"}}, "invalid HTTP method"},
        {{{"method", "GET"}, {"path", "x"}}, "relative URL without a base"},
        {{{"method", "GET"}, {"path", "https://localhost.evil/x"}}, "Desktop Cloud Bridge only allows " + origin()},
        {{{"method", "GET"}, {"path", "/x"}, {"headers", {{"A B", "1"}}}}, "invalid HTTP header name"},
        {{{"method", "GET"}, {"path", "/x"}, {"headers", {{"A", "1\n2"}}}}, "failed to parse header value"},
        {{{"method", "POST"}, {"path", "/x"}, {"bodyBase64", "aGk=\n"}}, "Request body base64 is invalid."},
        {{{"method", "POST"}, {"path", "/x"}, {"bodyBase64", "aGk"}}, "Request body base64 is invalid."},
        {{{"method", "POST"}, {"path", "/x"}, {"bodyBase64", "-_8="}}, "Request body base64 is invalid."},
        {{{"method", "POST"}, {"path", "/x"}, {"bodyBase64", "aGl="}}, "Request body base64 is invalid."},
    };
    for (const Case& c : cases) {
        auto r = call(c.request);
        ASSERT_FALSE(r) << c.request.dump();
        EXPECT_EQ(r.error(), c.error) << c.request.dump();
    }
    EXPECT_TRUE(server.requests().empty());
}

// A 500 is returned as a result, not an error. Repeated header names keep the last value, and a
// value that is not ASCII text is left out of the result headers.
TEST_F(CloudRequestTest, RepliesOfEveryStatusAreResults) {
    server.reply("/r", {{"status", 500},
                        {"headers", Json::array({Json::array({"Set-Cookie", "a=1"}), Json::array({"Set-Cookie", "b=2"}),
                                                 Json::array({"X-Bin", "caf\u00e9"}), Json::array({"X-Tab", "a\tb"})})},
                        {"body", ""}});
    auto r = call({{"method", "GET"}, {"path", "/r"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], 500);
    EXPECT_EQ((*r)["headers"]["set-cookie"], "b=2");
    EXPECT_FALSE((*r)["headers"].contains("x-bin"));
    EXPECT_EQ((*r)["headers"]["x-tab"], "a\tb");
    EXPECT_EQ((*r)["bodyBase64"], "");

    // A path the fake has no script for answers 404, which again comes back as a result.
    auto nf = call({{"method", "GET"}, {"path", "/nothing-here"}});
    ASSERT_TRUE(nf);
    EXPECT_EQ((*nf)["status"], 404);
}

TEST_F(CloudRequestTest, FailuresCarryTheirTexts) {
    // The fake promises 1000 body bytes but closes after 10, so reading the body fails with the
    // decoder's text.
    server.reply("/cut", {{"body_size", 1000}, {"cut_after", 10}});
    auto cut = call({{"method", "GET"}, {"path", "/cut"}});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "error decoding response body");

    // Another port of the service host is refused before anything is sent.
    auto other_port = call({{"method", "GET"}, {"path", "https://localhost:1/x"}});
    ASSERT_FALSE(other_port);
    EXPECT_EQ(other_port.error(), "Desktop Cloud Bridge only allows " + origin());
    // A service that does not answer: the client's text after the prefix.
    auto closed = cloud_request(CloudRequest{.method = "GET", .path = "/x"}, *client, "https://localhost:1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "VARN cloud request failed: error sending request for url (https://localhost:1/x)");

    // A redirect to another origin is followed; its reply is the result.
    server.reply("/away", {{"status", 302}, {"headers", {{"Location", origin(1) + "/landed"}}}});
    server.reply("/landed", {{"status", 201}, {"body", "there"}});
    auto away = call({{"method", "GET"}, {"path", "/away"}, {"headers", {{"Authorization", "Bearer t"}}}});
    ASSERT_TRUE(away) << away.error();
    EXPECT_EQ((*away)["status"], 201);
    auto recs = server.requests();
    EXPECT_EQ(recs.back()["listener"], 1);
    EXPECT_FALSE(recorded_header(recs.back(), "authorization"));

    // A redirect from https to plain http is not followed; the error names the URL that issued the
    // redirect.
    server.reply("/plain", {{"status", 307}, {"headers", {{"Location", "http://127.0.0.1:17254/api/status"}}}});
    auto plain = call({{"method", "POST"}, {"path", "/plain"}, {"bodyBase64", "aGk="}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "VARN cloud request failed: error following redirect for url (" + origin() + "/plain)");
}

// kBodyLimit bytes pass in each direction, and one byte more is refused: before sending on the way
// up, after receiving on the way down.
TEST_F(CloudRequestTest, FiftyMebibytesEachWayAndNotOneByteMore) {
    const std::string at_limit(kBodyLimit, 'v');
    const std::string b64 = util::base64_encode(at_limit);
    server.reply("/up", {{"status", 204}});
    auto up = call({{"method", "PUT"}, {"path", "/up"}, {"bodyBase64", b64}});
    ASSERT_TRUE(up) << up.error();
    auto rec = server.requests().at(0);
    EXPECT_EQ(rec["body_len"], kBodyLimit);

    server.clear();
    auto over = call({{"method", "PUT"}, {"path", "/up"}, {"bodyBase64", util::base64_encode(at_limit + "v")}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Request body exceeds the current Daziriz Edirod 50 MB limit.");
    EXPECT_TRUE(server.requests().empty());

    server.reply("/down", {{"body_size", kBodyLimit}});
    auto down = call({{"method", "GET"}, {"path", "/down"}});
    ASSERT_TRUE(down) << down.error();
    // Encoded length is (n + 2) / 3 * 4; for example 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ((*down)["bodyBase64"].get_ref<const std::string&>().size(), (kBodyLimit + 2) / 3 * 4);

    server.reply("/down1", {{"body_size", kBodyLimit + 1}});
    auto too_big = call({{"method", "GET"}, {"path", "/down1"}});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Cloud response exceeds the current Daziriz Edirod 50 MB limit.");
}

}  // namespace
}  // namespace varn::cloud
