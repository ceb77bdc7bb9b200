/*
 * A strict recursive-descent JSON reader that builds nlohmann values, plus the compact writer and
 * a number-kind-aware equality. The Parser walks the text once, keeping a byte position and
 * recording only its first failure as a message with line and column. It estimates each allocation
 * before making it and charges the estimate against a budget set from the text length. When a
 * duplicate-key callback is set, it also keeps the path of keys and array indices that lead to the
 * object being read. Numbers are scanned and sorted into unsigned, negative and floating kinds,
 * and reading doubles ignores the process locale.
 */
#include "json/json.hpp"
#include "json/number.hpp"
#include "json/text.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace varn::json {

std::string ParseError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// What the built value allocates, as libstdc++ and glibc lay it out; every
// allocation carries about 16 bytes of bookkeeping.
constexpr std::size_t kAllocationOverhead = 16;
constexpr std::size_t allocation(std::size_t bytes) { return bytes + kAllocationOverhead; }
constexpr std::size_t kObjectCost = allocation(sizeof(Value::object_t));
constexpr std::size_t kArrayCost = allocation(sizeof(Value::array_t));
// Arrays grow by doubling, so an element may hold two slots.
constexpr std::size_t kArraySlotCost = 2 * sizeof(Value);
// A member is a tree node: four words of links, the key and the value.
constexpr std::size_t kMemberCost = allocation(4 * sizeof(void*) + sizeof(Value::object_t::value_type));
constexpr std::size_t kStringCost = allocation(sizeof(Value::string_t));
// Strings up to this many characters live inside the string object itself, so they add no separate
// allocation.
constexpr std::size_t kShortStringCapacity = 15;
constexpr std::size_t string_chars_cost(std::size_t capacity) {
    // The +1 is the terminating NUL: a capacity of 20 costs 21 + 16 = 37 bytes, a capacity of 15
    // costs nothing extra.
    return capacity <= kShortStringCapacity ? 0 : allocation(capacity + 1);
}

constexpr std::size_t saturating_product(std::size_t a, std::size_t b) {
    // Returns the largest size_t instead of wrapping when a * b would overflow; b == 0 gives 0.
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

// Locale-independent: GTK sets the process locale, and a locale whose decimal
// point is "," must not change how JSON numbers read.
bool to_double(const char* first, const char* last, double& out) {
#if defined(_LIBCPP_VERSION)
    // libc++ (the fuzzing build) has no floating-point from_chars.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a NUL-terminated string, and the range is not one.
    const std::string copy(first, last);
    char* end = nullptr;
    errno = 0;
    out = strtod_l(copy.c_str(), &end, c_locale);
    // Succeeds only when every byte was consumed and the value did not overflow or underflow.
    return end == copy.c_str() + copy.size() && errno != ERANGE;
#else
    const auto r = std::from_chars(first, last, out);
    // from_chars never looks at the locale; the whole range must be consumed, so "1.5x" fails.
    return r.ec == std::errc() && r.ptr == last;
#endif
}

// Recursive descent over the bytes. Depth is bounded by the options, so the
// recursion is too.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {
        // With 0 the budget stays unlimited. Otherwise a 1,000-byte text at 8 bytes per byte gets
        // the 32 MiB allowance, and a 10 MiB text gets 80 MiB.
        if (options.max_memory_per_text_byte != 0)
            budget_ =
                std::max(kValueMemoryAllowance, saturating_product(options.max_memory_per_text_byte, text.size()));
    }

    std::expected<Value, ParseError> run() {
        Value out;
        skip_ws();
        if (!parse_value(out, 0)) return std::unexpected(error_);
        skip_ws();
        // Whitespace may surround the value, but nothing else may follow it.
        if (pos_ != s_.size()) {
            fail(kTrailingCharacters);
            return std::unexpected(error_);
        }
        return out;
    }

private:
    std::string_view s_;
    // Held by reference, so the options must outlive the Parser; parse() keeps both within one
    // call.
    const ParseOptions& opt_;
    std::size_t pos_ = 0;
    ParseError error_;
    bool failed_ = false;
    // Estimated bytes the value takes so far, and how many it may take.
    std::size_t used_ = 0;
    std::size_t budget_ = std::numeric_limits<std::size_t>::max();
    // Keys leading to the object being read; only used when a duplicate needs judging.
    std::vector<std::string_view> path_;
    std::deque<std::string> index_names_;  // stable addresses for path_

    bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
    bool fail_at(std::size_t at, std::string message) {
        // Only the first failure is kept; later calls while unwinding leave it unchanged. It
        // always returns false, so callers can write `return fail(...)`.
        if (failed_) return false;
        failed_ = true;
        error_.message = std::move(message);
        // Line and column of the byte at `at`, 1-based, columns counted in bytes.
        std::size_t line = 1, col = 1;
        const std::size_t end = std::min(at, s_.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        error_.line = line;
        error_.column = col;
        return false;
    }

    // Counted before the memory is taken, so a refused text never takes it.
    bool charge(std::size_t bytes) {
        // used_ never exceeds budget_, so the subtraction cannot wrap.
        if (bytes > budget_ - used_) return fail("value needs too much memory for its size");
        used_ += bytes;
        return true;
    }

    // Bytes from after the opening quote at pos_ to the closing one (or to
    // the end of the text): decoding never makes a string longer than that.
    std::size_t string_text_length() const {
        const char* const begin = s_.data() + pos_ + 1;
        const char* const end = s_.data() + s_.size();
        for (const char* p = begin; p < end;) {
            const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            if (!quote) break;
            // Escaped when an odd number of backslashes stands before it.
            const char* run = quote;
            while (run > begin && run[-1] == '\\') --run;
            // An even run of backslashes, "\\\\" for instance, escapes only itself, so the quote
            // after it closes the string.
            if ((quote - run) % 2 == 0) return static_cast<std::size_t>(quote - begin);
            p = quote + 1;
        }
        // With no closing quote the rest of the text is the bound; read_string then reports the
        // unterminated string.
        return static_cast<std::size_t>(end - begin);
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                ++pos_;
            else
                break;
        }
    }

    bool expect_literal(std::string_view lit) {
        // substr stops at the end of the text, so a truncated "tru" compares unequal and fails.
        if (s_.substr(pos_, lit.size()) != lit) return fail(kExpectedValue);
        pos_ += lit.size();
        return true;
    }

    bool parse_value(Value& out, std::size_t depth) {
        if (pos_ >= s_.size()) return fail(kValueEof);
        switch (s_[pos_]) {
            case '{':
                // Depth grows only on entering a container; scalars never pass through enter.
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case '"': {
                // One allocation of the right size: a long string is most of
                // a long message, and growing it step by step would briefly
                // hold it up to three times.
                const std::size_t length = string_text_length();
                // The string is charged for its upper-bound length before the reserve, so a
                // refused text never allocates it.
                if (!charge(kStringCost + string_chars_cost(length))) return false;
                std::string str;
                str.reserve(length);
                if (!parse_string(str)) return false;
                out = std::move(str);
                return true;
            }
            case 't':
                if (!expect_literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!expect_literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!expect_literal("null")) return false;
                out = nullptr;
                return true;
            default:
                // A number must start with '-' or a digit; "+1" and ".5" fail as no value.
                if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
                return fail(kExpectedValue);
        }
    }

    bool enter(std::size_t depth) {
        // The root container is depth 1, so with max_depth 128 a container at depth 128 is refused
        // and 127 levels are accepted.
        if (depth >= opt_.max_depth) return fail(kRecursionLimit);
        return true;
    }

    bool parse_array(Value& out, std::size_t depth) {
        if (!enter(depth) || !charge(kArrayCost)) return false;
        ++pos_;  // '['
        out = Value::array();
        auto& arr = out.get_ref<Value::array_t&>();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            // Each element is charged before it is added, at two Value slots to cover doubling.
            if (!charge(kArraySlotCost)) return false;
            // The index goes on the path only when a duplicate callback exists, since only that
            // callback reads the path.
            if (opt_.refuse_duplicate) push_index(arr.size());
            arr.emplace_back();
            // The element is built in place; arr is not resized while it is parsed, so the
            // reference stays valid.
            const bool ok = parse_value(arr.back(), depth);
            if (opt_.refuse_duplicate) pop_index();
            if (!ok) return false;
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing a list");
            // After a comma the loop expects a value, so "[1,]" fails with kExpectedValue.
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail(kExpectedCommaOrBracket);
        }
    }

    void push_index(std::size_t i) {
        // index_names_ is a deque because push_back there never moves earlier strings, which keeps
        // the views in path_ valid.
        index_names_.push_back(std::to_string(i));
        path_.push_back(index_names_.back());
    }
    void pop_index() {
        path_.pop_back();
        index_names_.pop_back();
    }

    bool parse_object(Value& out, std::size_t depth) {
        if (!enter(depth) || !charge(kObjectCost)) return false;
        ++pos_;  // '{'
        out = Value::object();
        auto& obj = out.get_ref<Value::object_t&>();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        // One key buffer is reused for every member, so reading a key needs no new allocation once
        // it has grown.
        std::string key;
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] != '"') return fail(kKeyNotString);
            // Saved so a duplicate is reported at the key's opening quote, not at the value.
            const std::size_t key_at = pos_;
            key.clear();
            if (!parse_string(key)) return false;
            // The key's length is known only after it has been read, so the member is charged
            // afterwards.
            if (!charge(kMemberCost + string_chars_cost(key.size()))) return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail(kExpectedColon);
            ++pos_;
            skip_ws();
            // A repeated key finds the existing member, and the callback decides. If it does not
            // refuse, the old value is reset to null and overwritten by the new one.
            auto [it, inserted] = obj.try_emplace(key);
            if (!inserted) {
                if (opt_.refuse_duplicate && opt_.refuse_duplicate(ObjectPath(path_), key)) {
                    return fail_at(key_at, "duplicate field `" + key + "`");
                }
                it->second = Value();  // the later member wins
            }
            // The view points at the map's own key, which stays put while the member's value is
            // read.
            if (opt_.refuse_duplicate) path_.push_back(it->first);
            const bool ok = parse_value(it->second, depth);
            if (opt_.refuse_duplicate) path_.pop_back();
            if (!ok) return false;
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            // As in arrays, "{"a":1,}" fails, here with kKeyNotString.
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail(kExpectedCommaOrBrace);
        }
    }

    bool parse_string(std::string& out) {
        struct Decoder {
            std::string& out;
            // Plain runs of the string are copied as they are, and each escape is appended as the
            // UTF-8 of its code point.
            void text(const char* p, std::size_t n) { out.append(p, n); }
            void escape(const StringEscape& e) { append_utf8(out, e.code_point); }
        };
        // read_string returns a fault text on error and null on success; the fault becomes the
        // parse error at the current position.
        if (const char* fault = read_string(s_, pos_, Decoder{out})) return fail(fault);
        return true;
    }

    bool parse_number(Value& out) {
        const std::size_t start = pos_;
        const NumberToken number = scan_number(s_, pos_);
        pos_ = number.end;
        if (number.fault) return fail(number.fault);
        Number value;
        if (!number_value(s_.substr(start, pos_ - start), number.is_float, value))
            return fail_at(start, kNumberOutOfRange);
        // Each kind keeps its own storage: unsigned and negative integers stay integers, and "5.0"
        // stays a double.
        switch (value.kind) {
            case Number::Kind::unsigned_integer:
                out = value.u;
                break;
            case Number::Kind::negative_integer:
                out = value.i;
                break;
            case Number::Kind::floating:
                out = value.d;
                break;
        }
        return true;
    }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
    return Parser(text, options).run();
}

bool read_double(std::string_view number, double& out) {
    // Also refuses any infinite or NaN result, so only finite doubles come back.
    return to_double(number.data(), number.data() + number.size(), out) && std::isfinite(out);
}

ParseOptions page_message_options() {
    ParseOptions options;
    // One extra level lets the message's envelope object sit above its arguments without using up
    // the page's 128 levels.
    options.max_depth = kPageDepthLimit + 1;
    options.max_memory_per_text_byte = kPageMemoryPerTextByte;
    return options;
}

std::string message_too_large_text() {
    // With the 72 MiB limit this reads "at most 72 MiB (75497472 bytes)".
    return "message too large: a message may hold at most " + std::to_string(kPageMessageLimit / (1024 * 1024)) +
           " MiB (" + std::to_string(kPageMessageLimit) + " bytes)";
}

void dump_to(std::string& out, const Value& value) {
    // The writer is compact (indent -1), keeps non-ASCII characters as they are, and replaces
    // invalid UTF-8 instead of throwing.
    out += value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

bool equal(const Value& a, const Value& b) {
    using T = Value::value_t;
    const auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
    if (is_int(a.type()) && is_int(b.type())) {
        if (a.type() == b.type()) return a == b;
        // One signed, one unsigned: equal only when the signed one is non-negative.
        const auto& s = a.type() == T::number_integer ? a : b;
        const auto& u = a.type() == T::number_integer ? b : a;
        const auto sv = s.get<std::int64_t>();
        // 1 stored signed equals 1 stored unsigned, while -1 never equals any unsigned value.
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    // An integer against a float lands here, so 1 and 1.0 are unequal.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            // Comparing the sign bit separates 0.0 from -0.0, which == alone treats as equal; NaN
            // never equals anything, itself included.
            return x == y && std::signbit(x) == std::signbit(y);
        }
        case T::array: {
            const auto& x = a.get_ref<const Value::array_t&>();
            const auto& y = b.get_ref<const Value::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i])) return false;
            }
            return true;
        }
        case T::object: {
            const auto& x = a.get_ref<const Value::object_t&>();
            const auto& y = b.get_ref<const Value::object_t&>();
            if (x.size() != y.size()) return false;
            // Both maps are ordered by key, so members pair up in order.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !equal(i->second, j->second)) return false;
            }
            return true;
        }
        default:
            // Strings, booleans and null compare with nlohmann's own ==.
            return a == b;
    }
}

}  // namespace varn::json
