#pragma once
// Shared by the record forms (records.cpp), the ledger's text writer
// (ledger_writer.cpp) and its direct reader (ledger_reader.cpp); not part of
// the module's interface.
#include "agent_runtime/records.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn::agent_runtime {

// One task as the ledger writes it ("id":{...}), with its large tool outputs
// left out of `text`: each is written from where it already lies, before
// the byte at `at`. A save joins the images of all tasks, so it copies and
// escapes only what changed since the last one.
struct TaskImage {
    struct Hole {
        std::size_t at;
        StoredJson output;
    };
    std::string text;
    std::vector<Hole> holes;
    std::size_t bytes = 0;  // text and outputs
};

// Outputs from this size on are left out of the image's text.
inline constexpr std::size_t kImageHoleBytes = 4096;

void task_to_image(TaskImage& out, const std::string& id, const NativeTask& task);

}  // namespace varn::agent_runtime

namespace varn::agent_runtime::detail {

// Bytes a string may copy as they are: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// True when none of the 8 bytes needs a look: no control byte, quote,
// backslash or non-ASCII byte.
inline bool plain8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t slash = x ^ (ones * '\\');
    const std::uint64_t flags = (x - ones * 0x20) | (quote - ones) | (slash - ones) | x;
    return (flags & high) == 0;
}

// The end of the run of plain bytes that starts at d[i].
inline std::size_t plain_run_end(const char* d, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    // Signed bytes: below 0x20 catches control bytes and non-ASCII alike.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i stop =
            _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i + 8 <= n && plain8(d + i)) i += 8;
    while (i < n && kPlain[static_cast<unsigned char>(d[i])]) ++i;
    return i;
}

// The tree readers of the records that only the ledger holds. The direct
// reader falls back on them for a record written as an array.
std::expected<SavedCall, std::string> saved_call_from_json_value(const json::Value& v);
std::expected<NativeTask, std::string> task_from_json_value(const json::Value& v);

}  // namespace varn::agent_runtime::detail
