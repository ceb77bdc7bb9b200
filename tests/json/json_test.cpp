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
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(JsonParse, RefusesWhatStrictJsonRefuses) {
    const char* bad[] = {
        "\xEF\xBB\xBF{}",      // BOM
        "{} x",                 // trailing text
        "{}\f",                 // form feed is not JSON whitespace
        "\xC2\xA0{}",           // nor is NBSP
        "[1,]",                 // trailing comma
        "{\"a\" 1}",            //
        "01",                   // leading zero
        "1.",                   //
        "-",                    //
        "+1",                   //
        "NaN",                  //
        "1e400",                // out of range
        "\"\x01\"",             // raw control character
        "\"\\x\"",              // bad escape
        "\"\\ud800\"",          // lone surrogate
        "\"\\udc00\"",          //
        "\"\xFF\"",             // invalid UTF-8
        "\"\xC0\xAF\"",         // overlong
        "\"\xED\xA0\x80\"",     // encoded surrogate
        "\"abc",                // unterminated
        "",                     //
        "tru",                  //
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

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
    Value v = std::string("a\xFF" "b");
    EXPECT_EQ(dump(v), "\"a\xEF\xBF\xBD" "b\"");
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
