#include "util/base64.hpp"

#include <array>

namespace varn::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view in) {
    std::string out;
    out.resize((in.size() + 2) / 3 * 4);
    auto* p = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    if (const auto rest = in.size() - i; rest > 0) {
        std::uint32_t v = s[i] << 16;
        if (rest == 2) v |= s[i + 1] << 8;
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    return out;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    return text.size() / 4 * 3 - pad;
}

std::optional<std::string> base64_decode(std::string_view text) {
    const auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    std::string out;
    out.resize(*size);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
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
            if (c < 0 || (c & 0x03) != 0) return std::nullopt;
            const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
            *p++ = static_cast<unsigned char>(v >> 16);
            *p++ = static_cast<unsigned char>(v >> 8);
        }
    }
    return out;
}

}  // namespace varn::util
