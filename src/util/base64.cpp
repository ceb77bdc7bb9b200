/*
 * Encodes and decodes base64 with the standard alphabet and '=' padding, using a compile-time
 * table that maps each byte to its 6-bit value or -1. base64_decode checks and decodes in one pass
 * and returns nothing for invalid text. is_canonical_base64 and base64_decoded_size let a caller
 * validate and size input first; base64_decode_to and base64_decode_checked then decode without
 * checks. The encoders write into a buffer sized by base64_encoded_size, so base64_encode fills
 * its string once.
 */
#include "util/base64.hpp"

#include <array>

namespace varn::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, so any stray symbol makes an OR of
// lookups negative.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// Number of "=" at the end of a text whose length is a non-zero multiple of 4.
std::size_t padding_of(std::string_view text) {
    const std::size_t n = text.size();
    // Only the last two characters are inspected; an '=' earlier in the text is left for the table
    // lookup to reject.
    return text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
}

}  // namespace

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64_encode_to(std::string_view in, char* p) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes form a 24-bit value, which is cut into four 6-bit indexes from the top.
        const std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // Example for the single byte 'M' (0x4D): v is 0x4D0000, the indexes 19 and 16 give "TQ", and
    // "==" follows.
    if (const auto rest = in.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{s[i]} << 16;
        if (rest == 2) v |= std::uint32_t{s[i + 1]} << 8;
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

std::string base64_encode(std::string_view in) {
    std::string out;
    // The size is kept here rather than read from the callback's second
    // argument: libstdc++ 12 passes the capacity there, not the size asked for.
    const std::size_t size = base64_encoded_size(in.size());
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        base64_encode_to(in, p);
        return size;
    });
    return out;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    std::size_t pad = 0;
    // Counts up to two '=': "TQ==" gives 4 / 4 * 3 - 2 = 1 byte. Only the length and the last two
    // characters are read, so the size assumes the text is otherwise valid.
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    return text.size() / 4 * 3 - pad;
}

bool is_canonical_base64(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return false;
    if (n == 0) return true;
    const std::size_t pad = padding_of(text);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // No branch per symbol: a symbol outside the alphabet maps to -1, which
    // leaves the sign bit set in the OR of all of them.
    std::int8_t seen = 0;
    for (std::size_t i = 0; i < n - pad; ++i) seen = static_cast<std::int8_t>(seen | kTable[s[i]]);
    if (seen < 0) return false;
    // The bits of the last symbol that carry no data must be zero.
    const int last = kTable[s[n - pad - 1]];
    // Two '=' leave 2 data bits in the last symbol and one '=' leaves 4, so the rest must be zero.
    // Example: "TQ==" passes (16), while "TR==" fails (17), so 'M' has one accepted text.
    if (pad == 2) return (last & 0x0f) == 0;
    if (pad == 1) return (last & 0x03) == 0;
    return true;
}

void base64_decode_to(std::string_view text, char* out) {
    const std::size_t n = text.size();
    if (n == 0) return;
    const std::size_t pad = padding_of(text);
    // Leaves out the padded last group, which is decoded separately below.
    const std::size_t full = pad == 0 ? n : n - 4;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    auto* p = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < full; i += 4) {
        const std::uint32_t v = (std::uint32_t(kTable[s[i]]) << 18) | (std::uint32_t(kTable[s[i + 1]]) << 12) |
                                (std::uint32_t(kTable[s[i + 2]]) << 6) | std::uint32_t(kTable[s[i + 3]]);
        *p++ = static_cast<unsigned char>(v >> 16);
        *p++ = static_cast<unsigned char>(v >> 8);
        *p++ = static_cast<unsigned char>(v);
    }
    if (pad == 0) return;
    // One '=' leaves three symbols and two bytes; two '=' leave two symbols and one byte.
    const std::uint32_t v = (std::uint32_t(kTable[s[full]]) << 18) | (std::uint32_t(kTable[s[full + 1]]) << 12) |
                            (pad == 1 ? std::uint32_t(kTable[s[full + 2]]) << 6 : 0);
    *p++ = static_cast<unsigned char>(v >> 16);
    if (pad == 1) *p++ = static_cast<unsigned char>(v >> 8);
}

std::string base64_decode_checked(std::string_view text) {
    std::string out;
    const std::size_t size = text.empty() ? 0 : text.size() / 4 * 3 - padding_of(text);
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        base64_decode_to(text, p);
        return size;
    });
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    const auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    std::string out;
    out.resize(*size);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Only a final '=' marks the last group as padded; an '=' anywhere else maps to -1 and fails
    // the check.
    const std::size_t full = n == 0 ? 0 : (text[n - 1] == '=' ? n - 4 : n);
    for (std::size_t i = 0; i < full; i += 4) {
        const int a = kTable[s[i]], b = kTable[s[i + 1]], c = kTable[s[i + 2]], d = kTable[s[i + 3]];
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        *p++ = static_cast<unsigned char>(v >> 16);
        *p++ = static_cast<unsigned char>(v >> 8);
        *p++ = static_cast<unsigned char>(v);
    }
    if (full < n) {
        const int a = kTable[s[full]], b = kTable[s[full + 1]];
        if ((a | b) < 0) return std::nullopt;
        if (s[full + 2] == '=') {
            // "xx==": one byte; the low four bits of b must be zero.
            if (s[full + 3] != '=' || (b & 0x0f) != 0) return std::nullopt;
            *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        } else {
            const int c = kTable[s[full + 2]];
            // A third symbol of '=' was handled above, so here c must be in the alphabet with its
            // low two bits zero.
            if (c < 0 || (c & 0x03) != 0) return std::nullopt;
            const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
            *p++ = static_cast<unsigned char>(v >> 16);
            *p++ = static_cast<unsigned char>(v >> 8);
        }
    }
    return out;
}

}  // namespace varn::util
