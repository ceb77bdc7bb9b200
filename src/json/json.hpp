#pragma once
// The one JSON layer of the program.
//
// Values are nlohmann::json: objects keep their members sorted by key bytes,
// which is the order every natively built JSON value is written in. The
// reader here is our own, because the values that reach us from pages and
// from the ledger must be read more strictly than nlohmann's parser does:
//  - three number kinds survive a round trip: unsigned, negative, float
//    ("5.0", "1e3" and "-0" stay floats, and are written back as floats);
//  - nesting deeper than a limit is refused instead of exhausting the stack;
//  - the memory the value takes can be bounded relative to the text, so a
//    short text of millions of tiny containers is refused while it is read;
//  - duplicate keys are visible, so record readers can refuse them;
//  - a BOM, trailing text and whitespace other than SP/HT/CR/LF are refused.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::json {

using Value = nlohmann::json;

// Depth limit of everything that arrives from a page: a container nested
// this many levels deep (or deeper) is refused.
inline constexpr std::size_t kPageDepthLimit = 128;

// The largest message a page (or the command driver) may send; a longer one
// is refused before it is read. The largest legitimate message is a 50 MB
// upload (52,428,800 bytes) as base64 inside its JSON, 69,905,068
// characters; the rest leaves room for the call around it.
inline constexpr std::size_t kPageMessageLimit = 72 * 1024 * 1024;

// What the value of a page message may take in memory while it is built: this
// many bytes per byte of text, or kValueMemoryAllowance when that is more.
// Long messages are long because of long strings, which take about one byte
// per byte of text; a dense document of small containers takes 10 to 30
// times its text, and only the allowance admits that, for small messages.
inline constexpr std::size_t kPageMemoryPerTextByte = 8;
inline constexpr std::size_t kValueMemoryAllowance = 32 * 1024 * 1024;

struct ParseError {
    std::string message;  // without position, e.g. "trailing characters"
    std::size_t line = 0;
    std::size_t column = 0;
    // "<message> at line L column C"
    std::string text() const;
};

// Path of an object inside the document: the keys (array indices written in
// decimal) that lead from the root to it. The root object has an empty path.
using ObjectPath = std::span<const std::string_view>;

struct ParseOptions {
    std::size_t max_depth = kPageDepthLimit;
    // Bounds the memory the value takes (an estimate of what it allocates)
    // to this many bytes per byte of text, or kValueMemoryAllowance when
    // that is more; a text that needs more is refused with "value needs too
    // much memory for its size". 0: no bound (no JSON text takes more than
    // about 32 bytes per byte of text anyway).
    std::size_t max_memory_per_text_byte = 0;
    // Asked when an object holds a key twice. Return true to refuse the text
    // with "duplicate field `KEY`"; false keeps the later member. Null: the
    // later member always wins.
    std::function<bool(ObjectPath object, std::string_view key)> refuse_duplicate;
};

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// How a page's message (and a line of the command driver) is read: the
// page's depth limit one level below the envelope around the arguments, and
// the memory bound of kPageMemoryPerTextByte.
ParseOptions page_message_options();

// The refusal of a message longer than kPageMessageLimit.
std::string message_too_large_text();

// Compact text: no blanks, objects in key order, floats keep a fraction
// ("1.0", "-0.0"), invalid UTF-8 in strings replaced by U+FFFD.
std::string dump(const Value& value);
void dump_to(std::string& out, const Value& value);

// Equality that tells the number kinds apart: 1 and 1.0 differ, 0.0 and -0.0
// differ; integers compare by value whether stored signed or unsigned.
bool equal(const Value& a, const Value& b);

}  // namespace varn::json
