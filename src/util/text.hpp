#pragma once
// Small text helpers used across the program.
#include <cstddef>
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
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// ASCII letters lowered, every other byte kept: UTF-8 text passes through
// with only its ASCII letters changed.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Removes leading and trailing characters of the Unicode White_Space
// property (not just ASCII blanks: U+3000 and U+00A0 count too).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace varn::util
