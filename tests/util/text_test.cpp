#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::util {
namespace {

TEST(Text, OsErrorForm) { EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)"); }

TEST(Text, LossyUtf8) {
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

// ASCII is passed over a word at a time: a fault right after, inside or at
// the end of such a run, and a sequence that a word boundary cuts, are
// still seen wherever they fall.
TEST(Text, Utf8CheckAtEveryPlaceAroundAsciiRuns) {
    struct Case {
        std::string middle;
        bool valid;
    } cases[] = {
        {"\xE4\xB8\xAD", true}, {"\xF0\x9F\x98\x80", true}, {"\xC3\xA9", true},      {"\xE4\xB8", false},
        {"\xFF", false},        {"\xC0\xAF", false},        {"\xED\xA0\x80", false},
    };
    for (const auto& c : cases)
        for (std::size_t before = 0; before < 20; ++before)
            for (std::size_t after : {0, 1, 7, 8, 9, 17}) {
                const std::string text = std::string(before, 'a') + c.middle + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), c.valid) << ::testing::PrintToString(text);
            }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\xE3\x80\x80goal\xE3\x80\x80", "goal"},  // U+3000 ideographic space
        {"\xC2\xA0x\xC2\xA0", "x"},                // U+00A0
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // U+200B is not White_Space
        {"\t\n\v\f\r", ""},
        {"", ""},
        {"\xFF ", "\xFF"},  // invalid bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

// The boundaries of well-formed UTF-8, which the JSON readers and the
// ledger's writer take from this one function.
TEST(Text, Utf8SequenceLength) {
    struct Case {
        std::string_view bytes;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xC0\x80", 0},
        {"\xC1\xBF", 0},  // overlong
        {"\xE0\xA0\x80", 3},
        {"\xE0\x9F\xBF", 0},  // overlong three-byte form
        {"\xED\x9F\xBF", 3},
        {"\xED\xA0\x80", 0},  // a surrogate
        {"\xEF\xBF\xBF", 3},
        {"\xE1\x80", 0},  // cut short
        {"\xF0\x90\x80\x80", 4},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xF4\x90\x80\x80", 0},
        {"\xF5\x80\x80\x80", 0},
        {"\xF1\x80\x80", 0},
        {"\x80", 0},
        {"\xE4\xB8\x41", 0},  // a stray continuation, a bad one
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
}

TEST(Text, FillTextPlacesValuesInOrder) {
    EXPECT_EQ(fill_text("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
    EXPECT_EQ(fill_text("{}{}", {"{}", "x"}), "{}x");  // a value holding braces is not filled again
    EXPECT_EQ(fill_text("no holes", {"1"}), "no holes");
    EXPECT_EQ(fill_text("{} and {}", {"one"}), "one and {}");  // holes beyond the values stay
}

}  // namespace
}  // namespace varn::util
