#pragma once
// JSON text read and written one way everywhere: the JSON layer's reader,
// the ledger's direct reader and writer, and the page scripts' assembly all
// take their string rules, their escapes and their fault texts from here.
// Inline: the ledger runs to hundreds of megabytes, and its reader and writer
// pass every byte of it through these loops.
#include "util/text.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn::json {

// Bytes a string holds as they are: printable ASCII other than '"' and '\\'.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

namespace detail {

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

}  // namespace detail

// The end of the run of plain bytes that starts at d[i] (of n).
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
    while (i + 8 <= n && detail::plain8(d + i)) i += 8;
    while (i < n && kPlainStringByte[static_cast<unsigned char>(d[i])]) ++i;
    return i;
}

// ---- Reading ---------------------------------------------------------------

// The faults of a JSON text, in the wording every reader reports them in.
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kValueEof = "EOF while parsing a value";
inline constexpr const char* kKeyNotString = "key must be a string";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr const char* kExpectedCommaOrBracket = "expected `,` or `]`";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kStringEof = "EOF while parsing a string";
inline constexpr const char* kStringControl = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kStringBadUtf8 = "invalid unicode code point";
inline constexpr const char* kStringBadEscape = "invalid escape";
inline constexpr const char* kStringLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kStringCutSurrogate = "unexpected end of hex escape";

// One escape as the string's text writes it: `letter` is the character after
// the backslash; `code_point` what it stands for (a \u pair joined into one);
// `lower_hex` false when a \u escape has an upper-case hex digit.
struct StringEscape {
    char letter;
    char32_t code_point;
    bool lower_hex = true;
};

namespace detail {

// Four hex digits at s[pos]; on a fault, pos is where it lies.
inline const char* read_hex4(std::string_view s, std::size_t& pos, unsigned& out, bool& lower) {
    if (pos + 4 > s.size()) {
        pos = s.size();
        return kStringEof;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = s[pos];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
            lower = false;
        } else {
            return kStringBadEscape;
        }
        out = out * 16 + static_cast<unsigned>(d);
        ++pos;
    }
    return nullptr;
}

}  // namespace detail

// Reads the string whose opening quote is at s[pos]: valid UTF-8 only, no
// raw control byte, the escapes of JSON with \u pairs for characters beyond
// the BMP. The text goes to `sink` in order: `sink.text(p, n)` for bytes the
// string holds as they stand, `sink.escape(StringEscape)` for each escape.
// Answers nullptr with pos past the closing quote, or the fault's text with
// pos at the byte it lies at.
template <typename Sink>
inline const char* read_string(std::string_view s, std::size_t& pos, Sink&& sink) {
    ++pos;  // opening quote
    for (;;) {
        const std::size_t start = pos;
        pos = plain_run_end(s.data(), pos, s.size());
        if (pos != start) sink.text(s.data() + start, pos - start);
        if (pos >= s.size()) return kStringEof;
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c == '"') {
            ++pos;
            return nullptr;
        }
        if (c < 0x20) return kStringControl;
        if (c >= 0x80) {
            const std::size_t len = util::utf8_sequence_length(s, pos);
            if (len == 0) return kStringBadUtf8;
            sink.text(s.data() + pos, len);
            pos += len;
            continue;
        }
        // A backslash.
        ++pos;
        if (pos >= s.size()) return kStringEof;
        const char e = s[pos++];
        StringEscape escape{e, static_cast<unsigned char>(e)};
        switch (e) {
            case '"':
            case '\\':
            case '/':
                break;
            case 'b':
                escape.code_point = '\b';
                break;
            case 'f':
                escape.code_point = '\f';
                break;
            case 'n':
                escape.code_point = '\n';
                break;
            case 'r':
                escape.code_point = '\r';
                break;
            case 't':
                escape.code_point = '\t';
                break;
            case 'u': {
                unsigned unit = 0;
                if (const char* fault = detail::read_hex4(s, pos, unit, escape.lower_hex)) return fault;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return kStringLoneSurrogate;
                escape.code_point = unit;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (s.substr(pos, 2) != "\\u") return kStringCutSurrogate;
                    pos += 2;
                    unsigned low = 0;
                    if (const char* fault = detail::read_hex4(s, pos, low, escape.lower_hex)) return fault;
                    if (low < 0xDC00 || low > 0xDFFF) return kStringLoneSurrogate;
                    escape.code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                break;
            }
            default:
                --pos;
                return kStringBadEscape;
        }
        sink.escape(escape);
    }
}

// The code point as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ---- Writing ---------------------------------------------------------------

// Whether json::dump writes `escape` back as it stands: it writes \" \\ \b \f
// \n \r \t, and \u00xx (lower-case) for the other control characters only.
inline bool is_dump_escape(const StringEscape& escape) {
    if (escape.letter == '/') return false;
    if (escape.letter != 'u') return true;
    const char32_t cp = escape.code_point;
    const bool short_form = cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t';
    return cp < 0x20 && !short_form && escape.lower_hex;
}

// Writes the escape of the byte c (a quote, a backslash or a control byte,
// which a string may not hold as it is) at p, as json::dump writes it, and
// answers the end: at most 6 bytes.
inline char* put_escape(char* p, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            *p++ = '\\';
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            *p++ = '\\';
            break;
        case '\b':
            *p++ = '\\';
            *p++ = 'b';
            break;
        case '\f':
            *p++ = '\\';
            *p++ = 'f';
            break;
        case '\n':
            *p++ = '\\';
            *p++ = 'n';
            break;
        case '\r':
            *p++ = '\\';
            *p++ = 'r';
            break;
        case '\t':
            *p++ = '\\';
            *p++ = 't';
            break;
        default:
            std::memcpy(p, "\\u00", 4);
            p[4] = kHex[c >> 4];
            p[5] = kHex[c & 0xF];
            p += 6;
    }
    return p;
}

// The text as one JSON string literal, escaped as json::dump escapes it, its
// other bytes (UTF-8 included) copied as they are: for texts we vouch for,
// such as the pages' stylesheet and the service origin.
inline std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t run = plain_run_end(text.data(), i, text.size());
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x80) {
            // Non-ASCII bytes end a plain run but are copied as they stand.
            out.push_back(static_cast<char>(c));
            continue;
        }
        char escaped[6];
        out.append(escaped, static_cast<std::size_t>(put_escape(escaped, c) - escaped));
    }
    out.push_back('"');
    return out;
}

}  // namespace varn::json
