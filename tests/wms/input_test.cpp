// Reading and judging the wms.query input.
#include "wms/query.hpp"
#include "wms/texts.hpp"
#include "support/reader_table.hpp"

#include <gtest/gtest.h>

namespace varn::wms {
namespace {

// Builds count distinct numbers N0, N1, …; 50 is the most the rules accept, and 51 is the first
// count refused.
std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("N" + std::to_string(i));
    return out;
}

// Builds the object form with the given mode and no startSequence or prefix, so the defaults
// apply.
json::Value query(const json::Value& numbers, const char* mode = "tracking") {
    return {{"mode", mode}, {"numbers", numbers}};
}

TEST(QueryInput, DefaultsAndBothForms) {
    auto plain = parse_wms_query_input(json::Value::parse(R"({"mode":"tracking","numbers":["A1"]})"));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->startSequence, 1u);
    EXPECT_EQ(plain->prefix, "");
    EXPECT_EQ(plain->numbers, std::vector<std::string>{"A1"});

    // The array form is positional: mode, numbers, startSequence, prefix. 4294967295 is the
    // largest 32-bit unsigned value and is still read, while 4294967296 is unreadable below.
    auto full = parse_wms_query_input(json::Value::parse(R"(["outbound",["B2","A1"],4294967295,"SF-01"])"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->mode, "outbound");
    EXPECT_EQ(full->numbers, (std::vector<std::string>{"B2", "A1"}));
    EXPECT_EQ(full->startSequence, 4294967295u);
    EXPECT_EQ(full->prefix, "SF-01");

    // Two elements are enough; the missing sequence falls back to 1.
    auto short_array = parse_wms_query_input(json::Value::parse(R"(["tracking",["A1"]])"));
    ASSERT_TRUE(short_array.has_value());
    EXPECT_EQ(short_array->startSequence, 1u);
}

TEST(QueryInput, UnreadableInputs) {
    // Each of these fails at reading, before any rule is judged: a missing or unknown field, a
    // wrongly cased key, a sequence that is negative, fractional, text, null or past 32 bits, a
    // null prefix, wrong element types, arrays of one or five items, and roots that are neither
    // object nor array.
    const char* unreadable[] = {
        R"({"mode":"tracking"})",
        R"({"numbers":["A1"]})",
        R"({"mode":"tracking","numbers":["A1"],"limit":5})",
        R"({"Mode":"tracking","numbers":["A1"]})",
        R"({"mode":"tracking","numbers":["A1"],"startSequence":-1})",
        R"({"mode":"tracking","numbers":["A1"],"startSequence":1.0})",
        R"({"mode":"tracking","numbers":["A1"],"startSequence":"1"})",
        R"({"mode":"tracking","numbers":["A1"],"startSequence":4294967296})",
        R"({"mode":"tracking","numbers":["A1"],"startSequence":null})",
        R"({"mode":"tracking","numbers":["A1"],"prefix":null})",
        R"({"mode":5,"numbers":["A1"]})",
        R"({"mode":"tracking","numbers":"A1"})",
        R"({"mode":"tracking","numbers":["A1",7]})",
        R"(["tracking"])",
        R"(["tracking",["A1"],1,"",5])",
        R"(null)",
        R"("tracking")",
        R"(42)",
    };
    for (const char* text : unreadable) {
        auto got = parse_wms_query_input(json::Value::parse(text));
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error(), kInputUnreadable) << text;
    }
}

TEST(QueryInput, LimitsAndCharacters) {
    struct Case {
        json::Value input;
        bool valid;
    };
    // Every input here reads fine, so each refusal must be a rules refusal. The rules are 1 to 50
    // numbers of 1 to 120 bytes each, using ASCII letters, digits, underscore or hyphen. The mode
    // must be tracking or outbound, case included, startSequence must be at least 1, and the
    // prefix is at most 10 characters with no underscore or space.
    const std::vector<Case> cases = {
        {query(numbered(50)), true},
        {query(numbered(51)), false},
        {query(json::Value::array()), false},
        {query({std::string(120, 'a')}), true},
        {query({std::string(121, 'a')}), false},
        {query({"AB_1-2"}), true},
        {query({""}), false},
        {query({"A 1"}), false},
        {query({"A.1"}), false},
        {query({"é1"}), false},
        {query({"A1\n"}), false},
        {query({"A1"}, "Tracking"), false},
        {query({"A1"}, "outbound"), true},
        {query({"A1"}, ""), false},
        {json::Value{{"mode", "tracking"}, {"numbers", {"A1"}}, {"startSequence", 0}}, false},
        {json::Value{{"mode", "tracking"}, {"numbers", {"A1"}}, {"prefix", "SF-01"}}, true},
        {json::Value{{"mode", "tracking"}, {"numbers", {"A1"}}, {"prefix", "SF_01"}}, false},
        {json::Value{{"mode", "tracking"}, {"numbers", {"A1"}}, {"prefix", "ABCDEFGHIJ"}}, true},
        {json::Value{{"mode", "tracking"}, {"numbers", {"A1"}}, {"prefix", "ABCDEFGHIJK"}}, false},
        {json::Value{{"mode", "tracking"}, {"numbers", {"A1"}}, {"prefix", "S F"}}, false},
    };
    for (const auto& c : cases) {
        auto got = parse_wms_query_input(c.input);
        EXPECT_EQ(got.has_value(), c.valid) << json::dump(c.input);
        // Only refused cases that really failed have their text checked; a wrongly accepted case
        // is already reported by the line above.
        if (!c.valid && !got) {
            EXPECT_EQ(got.error(), kInputRules) << json::dump(c.input);
        }
    }
}

TEST(QueryInput, NumbersMustBeDistinctByteForByte) {
    // A1 and a1 differ in bytes, so they count as distinct; no case folding is done.
    EXPECT_TRUE(parse_wms_query_input(query({"A1", "a1"})).has_value());
    EXPECT_EQ(parse_wms_query_input(query({"A1", "B2", "A1"})).error(), kDuplicateNumbers);
    // The character rules are judged first.
    EXPECT_EQ(parse_wms_query_input(query({"A1", "A1", "a b"})).error(), kInputRules);
}

// wms_input_from_json fills the same defaults. In the table, startSequence 0 with an empty numbers
// list is paired with nullptr rather than a message, though parse_wms_query_input refuses both;
// the other rows give the reader's own wording.
TEST(ToolInputs, WmsInputRecord) {
    auto wms = wms_input_from_json(test::parse_input(R"({"mode":"tracking","numbers":["A1"]})"));
    ASSERT_TRUE(wms);
    EXPECT_EQ(wms->startSequence, 1u);
    EXPECT_EQ(wms->prefix, "");
    test::run_reader_table(wms_input_from_json,
                           {
                               {R"({"mode":"m","numbers":[],"startSequence":0})", nullptr},
                               {R"({"mode":"m","numbers":[],"prefix":null})", "invalid type: null, expected a string"},
                               {R"(["m"])", "invalid length 1, expected struct Input with 4 elements"},
                               {R"({"mode":"m"})", "missing field `numbers`"},
                           });
}

}  // namespace
}  // namespace varn::wms
