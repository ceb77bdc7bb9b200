/*
 * Tests the multipart form upload: multipart_request_from_json reads the caller's record, and
 * is_mime_type checks each part's declared type. cloud_multipart is then driven against the
 * scripted HTTPS fake, which parses the form it receives into a list of parts per request. Each
 * JSON item becomes exactly one part, either a text field or a file, and the refusals check both
 * the order in which limits and decoding are applied and that nothing was sent.
 */
#include "cloud/multipart.hpp"
#include "cloud/texts.hpp"
#include "cloud/cloud_fixture.hpp"

#include <gtest/gtest.h>

namespace varn::cloud {
namespace {

using testing::CloudFixture;
using testing::recorded_header;
using Json = nlohmann::json;

// Items are read like the outer record: object or five-element array, extra fields ignored, null
// allowed for optional fields but not for the items list itself.
TEST(ReadMultipartRequest, ReaderTexts) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {R"({"method":"POST","path":"/u"})", ""},
        {R"({"method":"POST","path":"/u","items":[{"name":"a","value":null,"dataBase64":null,"x":1}]})", ""},
        {R"(["POST","/u",{},[["a",null,null,null,null]]])", ""},
        {R"({"path":"/u"})", "missing field `method`"},
        {R"({"method":"POST","path":"/u","items":null})", "invalid type: null, expected a sequence"},
        {R"({"method":"POST","path":"/u","headers":null})", "invalid type: null, expected a map"},
        {R"({"method":"POST","path":"/u","items":[{"value":"v"}]})", "missing field `name`"},
        {R"({"method":"POST","path":"/u","items":[{"name":1}]})", "invalid type: integer `1`, expected a string"},
        {R"({"method":"POST","path":"/u","items":[{"name":"a","dataBase64":5}]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"method":"POST","path":"/u","items":[["a","v"]]})",
         "invalid length 2, expected struct MultipartItem with 5 elements"},
        {R"({"method":"POST","path":"/u","items":["a"]})", "invalid type: string \"a\", expected struct MultipartItem"},
        {R"(["POST"])", "invalid length 1, expected struct MultipartRequest with 4 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct MultipartRequest"},
    };
    for (const Case& c : cases) {
        Json v = Json::parse(c.json);
        auto r = multipart_request_from_json(v);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.json << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        }
    }
}

// A type needs a non-empty type and subtype made of ASCII token characters. Each parameter needs a
// value, quoted or bare, and CR or LF anywhere is refused.
TEST(IsMimeType, TypesAndParameters) {
    for (std::string ok : {"image/png", "text/plain; charset=utf-8", "text/plain;charset=\"a b\"", "a/b ; c=d; e=f",
                           "application/vnd.x+json"})
        EXPECT_TRUE(is_mime_type(ok)) << ok;
    for (std::string bad : {"", "image", "image/", "/png", "text/plain\r\nX-Injected: 1", "text/plain; charset",
                            "text /plain", "text/plain; a=\"b\nc\"", "中/文"})
        EXPECT_FALSE(is_mime_type(bad)) << bad;
}

class MultipartTest : public CloudFixture {
protected:
    Result<Json> call(const Json& request) {
        // Unlike the cloud request helper, the JSON goes straight to cloud_multipart, which reads
        // and sends in one call.
        auto text = cloud_multipart(request, *client, origin());
        if (!text) return std::unexpected(text.error());
        return Json::parse(*text);
    }
    // The most recent request recorded by the fake, after any redirect.
    Json last() { return server.requests().back(); }
};

// Even items are text fields and odd ones are files, so each awkward name is tried in both kinds;
// the duplicate "file" names must still give two parts.
TEST_F(MultipartTest, EveryItemBecomesExactlyOnePartWhateverItsName) {
    const std::vector<std::string> names = {
        "plain", "quo\"te", "cr\rname", "lf\nname", "中文名", "", std::string("nul\0name", 8), "file", "file"};
    Json items = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % 2 == 0)
            items.push_back({{"name", names[i]}, {"value", "v" + std::to_string(i)}});
        else
            items.push_back({{"name", names[i]}, {"dataBase64", "aGk="}, {"filename", "a\"b\r\n.txt"}});
    }
    auto r = call({{"method", "POST"}, {"path", "/up"}, {"items", items}});
    ASSERT_TRUE(r) << r.error();
    Json rec = last();
    ASSERT_TRUE(rec["multipart_closing"]);
    const Json& parts = rec["multipart"];
    ASSERT_EQ(parts.size(), names.size());
    // '"', CR and LF are percent-encoded, UTF-8 is sent as it is.
    const std::vector<std::string> sent = {"plain", "quo%22te",   "cr%0Dname", "lf%0Aname", "中文名",
                                           "",      "nul%00name", "file",      "file"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(parts[i]["name"], sent[i]) << i;
        if (i % 2 == 0) {
            EXPECT_TRUE(parts[i]["filename"].is_null()) << i;
            EXPECT_EQ(parts[i]["data_b64"], util::base64_encode("v" + std::to_string(i)));
        } else {
            EXPECT_EQ(parts[i]["filename"], "a%22b%0D%0A.txt") << i;
            EXPECT_EQ(parts[i]["data_b64"], "aGk=");
        }
    }
}

// An item with dataBase64 is a file, named "file" when it has no filename; otherwise it is a text
// field whose filename and contentType are not sent. A null counts as absent.
TEST_F(MultipartTest, ItemKindsDefaultsAndContentTypes) {
    Json items = Json::array({
        {{"name", "empty"}, {"dataBase64", ""}},                          // file "file", 0 bytes
        {{"name", "both"}, {"value", "unsent"}, {"dataBase64", "eA=="}},  // a file; value ignored
        {{"name", "text"}, {"value", "t"}, {"filename", "f.png"}, {"contentType", "image/png"}},  // a text field
        {{"name", "noname"}, {"dataBase64", "eA=="}, {"filename", ""}},  // empty file name kept
        {{"name", "typed"}, {"dataBase64", "eA=="}, {"contentType", "text/plain; charset=utf-8"}},
        {{"name", "nulls"},
         {"value", nullptr},
         {"filename", nullptr},
         {"contentType", nullptr},
         {"dataBase64", nullptr}},
    });
    auto r = call({{"method", "POST"},
                   {"path", "/up"},
                   {"headers", {{"CONTENT-TYPE", "text/evil"}, {"X-Keep", "1"}}},
                   {"items", items}});
    ASSERT_TRUE(r) << r.error();
    Json rec = last();
    const Json& p = rec["multipart"];
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0]["filename"], "file");
    EXPECT_EQ(p[0]["size"], 0);
    EXPECT_TRUE(p[0]["content_type"].is_null());  // no type of its own
    EXPECT_EQ(p[1]["filename"], "file");
    EXPECT_EQ(p[1]["data_b64"], "eA==");
    EXPECT_TRUE(p[2]["filename"].is_null());
    EXPECT_TRUE(p[2]["content_type"].is_null());
    EXPECT_EQ(p[2]["data_b64"], "dA==");
    EXPECT_EQ(p[3]["filename"], "");
    EXPECT_EQ(p[4]["content_type"], "text/plain; charset=utf-8");
    EXPECT_EQ(p[5]["data_b64"], "");
    EXPECT_TRUE(p[5]["filename"].is_null());
    // The caller's Content-Type is replaced by the multipart type with its boundary, while other
    // caller headers are kept.
    auto type = recorded_header(rec, "content-type");
    ASSERT_TRUE(type);
    EXPECT_TRUE(type->starts_with("multipart/form-data; boundary=")) << *type;
    EXPECT_EQ(recorded_header(rec, "x-keep"), "1");

    // An empty, injected or subtype-less content type fails with the builder's text.
    for (std::string bad : {"", "text/plain\r\nX-Injected: 1", "image"}) {
        auto b = call({{"method", "POST"},
                       {"path", "/up"},
                       {"items", Json::array({{{"name", "f"}, {"dataBase64", "eA=="}, {"contentType", bad}}})}});
        ASSERT_FALSE(b) << bad;
        EXPECT_EQ(b.error(), "builder error");
    }
}

// With no items, or an empty list, the body is only the closing delimiter "--boundary--\r\n",
// whatever the method.
TEST_F(MultipartTest, NoItemsSendsTheClosingDelimiterOnly) {
    ASSERT_TRUE(call({{"method", "POST"}, {"path", "/up"}}));
    ASSERT_TRUE(call({{"method", "GET"}, {"path", "/up"}, {"items", Json::array()}}));
    auto recs = server.requests();
    for (const Json& rec : recs) {
        auto type = *recorded_header(rec, "content-type");
        // "boundary=" is 9 characters, so the boundary starts right after them.
        std::string boundary = type.substr(type.find("boundary=") + 9);
        EXPECT_EQ(rec["body_text"], "--" + boundary + "--\r\n");
        EXPECT_EQ(rec["multipart"].size(), 0u);
    }
    EXPECT_EQ(recs[1]["method"], "GET");  // any method carries the form
}

// The running total counts decoded file bytes only: the two halves plus a 1000-byte text field
// between them still succeed.
TEST_F(MultipartTest, RunningTotalLimitAndItsOrderAgainstBadBase64) {
    const std::string half = util::base64_encode(std::string(kBodyLimit / 2, 'a'));
    const std::string one = "eA==";
    auto exact = call({{"method", "POST"},
                       {"path", "/up"},
                       {"items", Json::array({{{"name", "a"}, {"dataBase64", half}},
                                              {{"name", "t"}, {"value", std::string(1000, 't')}},
                                              {{"name", "b"}, {"dataBase64", half}}})}});
    ASSERT_TRUE(exact) << exact.error();
    Json rec = last();
    ASSERT_EQ(rec["multipart"].size(), 3u);
    EXPECT_EQ(rec["multipart"][2]["size"], kBodyLimit / 2);
    server.clear();

    struct Case {
        std::vector<std::string> data;
        std::string_view error;
    };
    // Items are checked one by one in order, so whichever failure is met first wins. Crossing the
    // total at the third item beats the bad data in the fourth, and bad data in the second beats
    // the later crossing.
    const Case cases[] = {
        {{half, half, one, "bad!"}, kUploadTooLarge},  // crosses before the bad item
        {{half, "bad!", half, one}, kUploadBase64Invalid},
        {{"aGk=\n"}, kUploadBase64Invalid},
        {{"aGk"}, kUploadBase64Invalid},
        {{"-_8="}, kUploadBase64Invalid},
    };
    for (const Case& c : cases) {
        Json items = Json::array();
        for (const auto& d : c.data) items.push_back({{"name", "f"}, {"dataBase64", d}});
        auto r = call({{"method", "POST"}, {"path", "/up"}, {"items", items}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(server.requests().empty());
}

// The method is checked before the path, so an empty method is reported even when the path is
// unusable too.
TEST_F(MultipartTest, CheckOrderRepliesAndFailures) {
    auto method = call({{"method", ""}, {"path", "not even a path"}});
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error(), "invalid HTTP method");

    server.reply("/fail", {{"status", 500}, {"body", "oops"}});
    // A 500 comes back as a result with its body, and the lower-case method is sent as written.
    auto r500 = call({{"method", "post"}, {"path", "/fail"}});
    ASSERT_TRUE(r500);
    EXPECT_EQ((*r500)["status"], 500);
    EXPECT_EQ((*r500)["bodyBase64"], "b29wcw==");
    EXPECT_EQ(last()["method"], "post");

    auto other_port = call({{"method", "POST"}, {"path", "https://localhost:1/x"}});
    ASSERT_FALSE(other_port);
    EXPECT_EQ(other_port.error(), "Desktop Cloud Bridge only allows " + origin());
    auto closed = cloud_multipart(Json{{"method", "POST"}, {"path", "/x"}}, *client, "https://localhost:1");
    ASSERT_FALSE(closed);
    // The upload failure prefix differs from the one cloud_request uses, but is followed by the
    // same client text.
    EXPECT_EQ(closed.error(), "VARN file upload failed: error sending request for url (https://localhost:1/x)");

    // A 307 keeps the form: the second hop receives the same parts.
    server.reply("/moved", {{"status", 307}, {"headers", {{"Location", "/landed"}}}});
    auto moved = call(
        {{"method", "POST"}, {"path", "/moved"}, {"items", Json::array({{{"name", "f"}, {"dataBase64", "aGk="}}})}});
    ASSERT_TRUE(moved) << moved.error();
    Json rec = last();
    EXPECT_EQ(rec["path"], "/landed");
    ASSERT_EQ(rec["multipart"].size(), 1u);
    EXPECT_EQ(rec["multipart"][0]["data_b64"], "aGk=");
}

}  // namespace
}  // namespace varn::cloud
