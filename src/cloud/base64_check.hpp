#pragma once
// Base64 for the bridge's 50 MiB bodies: the same strict rules as
// util::base64_decode (standard alphabet, canonical padding, zero trailing
// bits, no whitespace), but checked without decoding, so a size limit can be
// tested before any memory is taken, and coded straight into buffers that are
// written once (no zero-fill first), which is what keeps a 50 MiB reply from
// costing several passes over fresh pages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::cloud {

inline int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

inline bool is_canonical_base64(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return false;
    if (n == 0) return true;
    std::size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
    for (std::size_t i = 0; i < n - pad; ++i)
        if (base64_value(static_cast<unsigned char>(text[i])) < 0) return false;
    // The bits of the last symbol that carry no data must be zero.
    int last = base64_value(static_cast<unsigned char>(text[n - pad - 1]));
    if (pad == 2) return (last & 0x0f) == 0;
    if (pad == 1) return (last & 0x03) == 0;
    return true;
}

inline std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes the padded base64 text of `bytes` to `out` (base64_encoded_size
// characters).
inline void base64_encode_to(std::string_view bytes, char* out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{s[i]} << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

// Decodes a text that is_canonical_base64 accepted.
inline std::string base64_decode_checked(std::string_view text) {
    std::string out;
    const std::size_t n = text.size();
    if (n == 0) return out;
    const std::size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
    const std::size_t size = n / 4 * 3 - pad;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t o = 0;
        for (std::size_t i = 0; i < n; i += 4) {
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                const unsigned char c = s[i + k];
                v = (v << 6) | static_cast<std::uint32_t>(c == '=' ? 0 : base64_value(c));
            }
            if (o < size) p[o++] = static_cast<char>(v >> 16);
            if (o < size) p[o++] = static_cast<char>((v >> 8) & 0xff);
            if (o < size) p[o++] = static_cast<char>(v & 0xff);
        }
        return size;
    });
    return out;
}

}  // namespace varn::cloud
