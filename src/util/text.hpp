#pragma once
// Small text helpers used across the program.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace varn::util {

// "<message> (os error N)", the form every system error is shown in.
std::string os_error_text(int error_number);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the well-formed UTF-8 sequence that starts at bytes[i] (1 to 4),
// or 0 when none does (overlong forms and surrogates are not well-formed).
// Inline: the JSON readers and the ledger's writer call it for every
// non-ASCII character of documents that run to hundreds of megabytes.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c == 0xE0) {
        len = 3;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
        len = 3;
    else if (c == 0xED) {
        len = 3;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
        len = 3;
    else if (c == 0xF0) {
        len = 4;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        len = 4;
    else if (c == 0xF4) {
        len = 4;
        hi = 0x8F;
    } else
        return 0;
    if (i + len > s.size()) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto ck = static_cast<unsigned char>(s[i + k]);
        if (ck < 0x80 || ck > 0xBF) return 0;
    }
    return len;
}

// ASCII letters lowered, every other byte kept: UTF-8 text passes through
// with only its ASCII letters changed.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// The pattern with each "{}" filled by the next value, in order; holes left
// over stay as they are. The program's message texts are written in this form.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values);

// Removes leading and trailing characters of the Unicode White_Space
// property (not just ASCII blanks: U+3000 and U+00A0 count too).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace varn::util
