#pragma once
// The JSON number grammar, and the kind and value a number is kept as. Every
// reader of JSON text uses these two, so a number reads alike wherever it
// stands: in a page message, in a record, in the ledger file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace varn::json {

// One number at the front of a text: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
struct NumberToken {
    std::size_t end = 0;          // past the number, or where it breaks off when `fault` is set
    bool is_float = false;        // it has a fraction or an exponent
    const char* fault = nullptr;  // "EOF while parsing a value" or "invalid number"
};

// Scans the number that starts at `text[pos]`. Inline: the readers call it
// for every number of a large document.
inline NumberToken scan_number(std::string_view text, std::size_t pos) {
    const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    const auto digits = [&](std::size_t i) {
        while (digit(i)) ++i;
        return i;
    };
    NumberToken t;
    std::size_t i = pos;
    if (i < text.size() && text[i] == '-') ++i;
    if (i >= text.size()) return {i, false, "EOF while parsing a value"};
    if (text[i] == '0')
        ++i;
    else if (digit(i))
        i = digits(i);
    else
        return {i, false, "invalid number"};
    if (i < text.size() && text[i] == '.') {
        t.is_float = true;
        if (!digit(++i)) return {i, true, "invalid number"};
        i = digits(i);
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        t.is_float = true;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return {i, true, "invalid number"};
        i = digits(i);
    }
    t.end = i;
    return t;
}

// A scanned number's value, in the kind the JSON layer keeps it as.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t u = 0;  // unsigned_integer
    std::int64_t i = 0;   // negative_integer
    double d = 0;         // floating
};

// Reads a float's text whatever the process locale; false when it lies
// beyond a double's range.
bool read_double(std::string_view number, double& out);

// The value of a scanned number: an integer keeps its digits; "-0" and
// integers beyond 64 bits are floats. False when the number lies beyond a
// double's range. Inline for the same reason as scan_number.
inline bool number_value(std::string_view number, bool is_float, Number& out) {
    const char* first = number.data();
    const char* last = first + number.size();
    if (!is_float) {
        if (number.front() != '-') {
            if (std::from_chars(first, last, out.u).ec == std::errc()) {
                out.kind = Number::Kind::unsigned_integer;
                return true;
            }
        } else if (number == "-0") {
            // "-0" keeps its sign: it is the float -0.0, not the integer 0.
            out.kind = Number::Kind::floating;
            out.d = -0.0;
            return true;
        } else if (std::from_chars(first, last, out.i).ec == std::errc()) {
            out.kind = Number::Kind::negative_integer;
            return true;
        }
        // Too large for a 64-bit integer: read as a float.
    }
    out.kind = Number::Kind::floating;
    return read_double(number, out.d);
}

}  // namespace varn::json
