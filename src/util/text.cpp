/*
 * Lower-cases ASCII, fills "{}" holes in message patterns, and checks, repairs and trims UTF-8
 * text. The UTF-8 functions all rest on utf8_sequence_length from the header, so a byte run counts
 * as one character here exactly when it is well-formed there. decode_at turns such a run into a
 * code point, which the whitespace trim then tests.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

namespace varn::util {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size() + 64);
    auto next = values.begin();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        std::size_t hole = pattern.find("{}", pos);
        // When the values run out, the rest of the pattern is copied as written, holes included,
        // and surplus values are ignored. Pattern "{} of {}" with the single value "3" gives "3 of
        // {}".
        if (hole == std::string_view::npos || next == values.end()) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, hole - pos));
        out.append(*next++);
        pos = hole + 2;
    }
    return out;
}

namespace {

// Returns the length of the sequence at s[i] and stores its code point in cp. For a malformed
// sequence it returns 0 and sets cp to 0, so callers test the length first.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const std::size_t len = utf8_sequence_length(s, i);
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1:
            cp = b(0);
            break;
        case 2:
            cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
            break;
        case 3:
            cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            break;
        case 4:
            cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            break;
        default:
            cp = 0;
            break;
    }
    return len;
}

// The listed code points, plus the run tested in the default branch, make up the Unicode
// White_Space set the header names.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    // Replies and files run to megabytes of mostly ASCII: such runs are
    // passed over a word at a time. No byte of a multi-byte sequence is
    // ASCII, so skipping them never cuts one.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (std::size_t i = 0; i < s.size();) {
        std::uint64_t word;
        // The word test needs eight whole bytes. Near the end, or when any byte has its high bit
        // set, the loop checks one sequence instead.
        if (i + sizeof word <= s.size()) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & kHighBits) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const auto len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skip the maximal invalid prefix the way decoders commonly do: one byte.
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        const auto len = decode_at(text, begin, cp);
        // A malformed sequence stops the trim just as a non-blank does, so invalid bytes are kept,
        // not removed.
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the previous character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        const auto len = decode_at(text, start, cp);
        // Trimming also stops when the sequence found by stepping back does not end exactly at
        // end, as with stray continuation bytes.
        if (len == 0 || start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace varn::util
