#include "json/text.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::json {
namespace {

// The escapes of a quoted text are json::dump's; its other bytes stay as
// they are (the pages' stylesheet and the service origin are quoted so).
TEST(JsonText, QuoteEscapesAsTheWriterDoes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"x\r\ny", "\"x\\r\\ny\""},
        {"\t\b\f", "\"\\t\\b\\f\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"\x7f", "\"\x7f\""},
        {"\u2028\u2029", "\"\u2028\u2029\""},
        {"font-family: \"微软雅黑\";", "\"font-family: \\\"微软雅黑\\\";\""},
        {"[data-x='1']", "\"[data-x='1']\""},
        {"</style>", "\"</style>\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(JsonText, QuotedTextReadsBackAsItself) {
    std::string every_byte;
    for (int c = 0; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
    every_byte += "\u00e9\u4e2d\U0001F600";
    auto back = parse(quote(every_byte));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->get<std::string>(), every_byte);
    EXPECT_EQ(quote(every_byte), dump(Value(every_byte)));
}

}  // namespace
}  // namespace varn::json
