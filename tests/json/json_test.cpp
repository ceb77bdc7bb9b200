#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::json {
namespace {

std::string round_trip(std::string_view text) {
    auto v = parse(text);
    if (!v) return "ERR " + v.error().message;
    return dump(*v);
}

TEST(JsonParse, KeepsNumberKindsAndWritesFloatsAsFloats) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1", "1"},
        {"1.0", "1.0"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"1e3", "1000.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"[1,1.0,-1]", "[1,1.0,-1]"},
        {R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
        {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\\\\/\""},
        {" \t\r\n[ ]\n", "[]"},
        {R"(["\\","\\\"",""])", R"(["\\","\\\"",""])"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(JsonParse, RefusesWhatStrictJsonRefuses) {
    const char* bad[] = {
        "\xEF\xBB\xBF{}",    // BOM
        "{} x",              // trailing text
        "{}\f",              // form feed is not JSON whitespace
        "\xC2\xA0{}",        // nor is NBSP
        "[1,]",              // trailing comma
        "{\"a\" 1}",         //
        "01",                // leading zero
        "1.",                //
        "-",                 //
        "+1",                //
        "NaN",               //
        "1e400",             // out of range
        "\"\x01\"",          // raw control character
        "\"\\x\"",           // bad escape
        "\"\\ud800\"",       // lone surrogate
        "\"\\udc00\"",       //
        "\"\xFF\"",          // invalid UTF-8
        "\"\xC0\xAF\"",      // overlong
        "\"\xED\xA0\x80\"",  // encoded surrogate
        "\"abc",             // unterminated
        "",                  //
        "tru",               //
    };
    for (const char* b : bad) EXPECT_FALSE(parse(b).has_value()) << b;
}

TEST(JsonParse, DepthLimitCountsContainers) {
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(127)).has_value());
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // Far deeper input neither crashes nor recurses past the limit.
    EXPECT_FALSE(parse(nested(1'000'000)).has_value());
    ParseOptions deeper;
    deeper.max_depth = 256;
    EXPECT_TRUE(parse(nested(200), deeper).has_value());
}

// A page message may hold long strings (an upload as base64) but not a text
// whose value takes far more memory than the text itself.
TEST(JsonParse, PageMessagesAreBoundedByTheMemoryTheirValueTakes) {
    // ITEM repeated inside OPEN ... CLOSE until the text is about `size` bytes.
    const auto repeated = [](std::string_view open, const auto& item, std::size_t size, std::string_view close) {
        std::string out(open);
        for (std::size_t i = 0; out.size() < size; ++i) {
            if (i) out += ',';
            out += item(i);
        }
        return out + std::string(close);
    };
    const auto fixed = [](const char* text) { return [text](std::size_t) { return std::string(text); }; };
    const std::size_t mib = 1024 * 1024;
    const std::string upload_b64(69'905'068, 'A');  // 50 MB as base64
    const std::string content = [] {
        std::string s;
        while (s.size() < 10 * 1024 * 1024) s += "第一行\\t\\\"引号\\\"\\\\ and \\u00e9\\n";
        return s;
    }();
    struct Case {
        const char* what;
        std::string text;
        bool passes;
    } cases[] = {
        {"the largest upload",
         R"({"k":"ab","c":"cloud_request","a":{"request":{"method":"POST","path":"/api/upload",)"
         R"("headers":{"content-type":"application/octet-stream"},"bodyBase64":")" +
             upload_b64 + "\"}}}",
         true},
        {"an upload in many parts",
         repeated(R"({"k":"ab","c":"cloud_multipart","a":{"request":{"method":"POST","path":"/u","items":[)",
                  [&](std::size_t i) {
                      return R"({"name":"f)" + std::to_string(i) + R"(","filename":"图片.png","dataBase64":")" +
                             upload_b64.substr(0, 1398100) + "\"}";
                  },
                  upload_b64.size(), "]}}}"),
         true},
        {"a 10 MiB text file with escapes",
         R"({"k":"ab","c":"write_text_file","a":{"path":"/x","content":")" + content + "\"}}", true},
        {"a dense document within the allowance",
         repeated(
             "[", [](std::size_t i) { return R"({"x":)" + std::to_string(i) + R"(,"y":2,"w":3,"h":4})"; }, mib, "]"),
         true},
        {"empty objects", repeated("[", fixed("{}"), 4 * mib, "]"), false},
        {"empty arrays", repeated("[", fixed("[]"), 4 * mib, "]"), false},
        {"empty strings", repeated("[", fixed(R"("")"), 4 * mib, "]"), false},
        {"small numbers", repeated("[", fixed("1"), 4 * mib, "]"), false},
        {"members holding empty objects",
         repeated(
             "{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; }, 4 * mib, "}"),
         false},
        {"small records", repeated("[", fixed(R"({"x":1,"y":2})"), 4 * mib, "]"), false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text, page_message_options());
        EXPECT_EQ(v.has_value(), c.passes) << c.what;
        if (!c.passes && !v) {
            EXPECT_EQ(v.error().message, "value needs too much memory for its size") << c.what;
        }
    }
    // Without the option nothing is refused for what it costs.
    EXPECT_TRUE(parse(repeated("[", fixed("{}"), 4 * mib, "]")).has_value());
}

TEST(JsonParse, DuplicatesLaterWinsUnlessRefused) {
    auto v = parse(R"({"a":1,"a":{"x":2}})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(dump(*v), R"({"a":{"x":2}})");

    std::vector<std::string> seen_paths;
    ParseOptions opt;
    opt.refuse_duplicate = [&](ObjectPath path, std::string_view key) {
        std::string p;
        for (auto k : path) p += "/" + std::string(k);
        seen_paths.push_back(p + ":" + std::string(key));
        return path.size() == 2;  // refuse only inside objects two levels down
    };
    EXPECT_TRUE(parse(R"({"t":{"k":1,"k":2}})", opt).has_value());
    auto refused = parse(R"({"t":{"c":{"k":1,"k":2}}})", opt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "duplicate field `k`");
    // Array elements appear in the path by index.
    auto in_array = parse(R"({"t":[{"k":1},{"k":1,"k":2}]})", opt);
    ASSERT_FALSE(in_array.has_value());
    EXPECT_EQ(seen_paths.back(), "/t/1:k");
}

TEST(JsonParse, ErrorPositionIsLineAndColumn) {
    auto v = parse("{\n  \"a\": tru\n}");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().line, 2u);
    EXPECT_EQ(v.error().text(), v.error().message + " at line 2 column 8");
}

// Where a broken number stops the reader, and why: the ledger reader reads
// numbers with the same routine and must say the same.
TEST(JsonParse, BrokenNumbersNameTheirFaultAndPlace) {
    const struct {
        const char* in;
        const char* error;
    } cases[] = {
        {"-", "EOF while parsing a value at line 1 column 2"}, {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},         {"[1.e5]", "invalid number at line 1 column 4"},
        {"[1e+]", "invalid number at line 1 column 5"},        {"[0,-1e400]", "number out of range at line 1 column 4"},
        {"[-01]", "expected `,` or `]` at line 1 column 4"},   {"[+1]", "expected value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_FALSE(v.has_value()) << c.in;
        EXPECT_EQ(v.error().text(), c.error) << c.in;
    }
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
    Value v = std::string(
        "a\xFF"
        "b");
    EXPECT_EQ(dump(v),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(JsonEqual, TellsNumberKindsApart) {
    const auto p = [](const char* t) { return *parse(t); };
    EXPECT_FALSE(equal(p("1"), p("1.0")));
    EXPECT_FALSE(equal(p("0.0"), p("-0.0")));
    EXPECT_TRUE(equal(p("1"), Value(1)));  // signed and unsigned storage of one integer
    EXPECT_FALSE(equal(Value(-1), p("18446744073709551615")));
    EXPECT_TRUE(equal(p(R"({"a":[1,{"b":2.5}]})"), p(R"({"a":[1,{"b":2.5}]})")));
    EXPECT_FALSE(equal(p(R"({"a":[1,{"b":2}]})"), p(R"({"a":[1,{"b":2.0}]})")));
    EXPECT_FALSE(equal(p(R"({"a":1})"), p(R"({"b":1})")));
    EXPECT_FALSE(equal(p("[1]"), p("[1,1]")));
    EXPECT_FALSE(equal(p("null"), p("false")));
    EXPECT_TRUE(equal(p("\"x\""), p("\"x\"")));
}

}  // namespace
}  // namespace varn::json
