#include "util/text.hpp"

#include <gtest/gtest.h>

namespace varn::util {
namespace {

TEST(Text, OsErrorForm) {
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Text, LossyUtf8) {
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\xE3\x80\x80goal\xE3\x80\x80", "goal"},  // U+3000 ideographic space
        {"\xC2\xA0x\xC2\xA0", "x"},                 // U+00A0
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // U+200B is not White_Space
        {"\t\n\v\f\r", ""},
        {"", ""},
        {"\xFF ", "\xFF"},                          // invalid bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varn::util
