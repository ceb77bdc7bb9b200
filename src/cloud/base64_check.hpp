#pragma once
// Whether a text is canonical standard base64 (what util::base64_decode
// accepts), checked without decoding, so a size limit can be tested before
// any memory is taken for the bytes.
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

}  // namespace varn::cloud
