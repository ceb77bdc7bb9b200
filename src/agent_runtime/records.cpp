#include "agent_runtime/records.hpp"

#include "core/app.hpp"
#include "json/serde.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn::agent_runtime {

namespace {

// The ledger is rewritten whole on every change (tens of megabytes for a
// large task map), so its writer is a plain byte appender: the output grows
// without zero-filling, fixed texts are copied at once, runs of plain string
// bytes are copied at once, numbers are written in place. The bytes are
// exactly those json::dump gives: the same escapes, U+FFFD for invalid UTF-8
// (such strings go through json::dump itself), nlohmann's float form so
// "1.0" stays "1.0".
class Writer {
public:
    explicit Writer(std::string& out) : out_(out), p_(out.data() + out.size()), end_(p_) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Cuts the string back to what was written.
    ~Writer() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

    // Room for at least `n` more bytes.
    void need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    }
    void raw(const char* data, std::size_t n) {
        need(n);
        std::memcpy(p_, data, n);
        p_ += n;
    }
    void raw(std::string_view s) { raw(s.data(), s.size()); }
    template <std::size_t N>
    void lit(const char (&text)[N]) {
        raw(text, N - 1);
    }
    void ch(char c) {
        need(1);
        *p_++ = c;
    }
    void boolean(bool b) {
        if (b) lit("true");
        else lit("false");
    }
    template <typename Int>
    void integer(Int v) {
        need(24);
        p_ = std::to_chars(p_, p_ + 24, v).ptr;
    }
    void floating(double v) {
        if (!std::isfinite(v)) {
            lit("null");
            return;
        }
        need(64);
        p_ = nlohmann::detail::to_chars(p_, p_ + 64, v);
    }
    void string(std::string_view s);
    // Whatever the fast paths leave to the JSON layer.
    void dumped(const json::Value& v) {
        std::string tail = json::dump(v);
        raw(tail);
    }

private:
    void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
        // At least the capacity a previous save left behind: a reused buffer
        // is never reallocated.
        const std::size_t want = std::max({used + n, out_.capacity(), out_.size() * 2, std::size_t{4096}});
        out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
        p_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* p_;
    char* end_;
};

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

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0
// when it is not one: the sequences the JSON layer keeps as they are.
inline std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char c1 = at(i + 1);
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return c1 >= lo && c1 <= hi && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char c1 = at(i + 1);
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return c1 >= lo && c1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

void Writer::string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = static_cast<std::size_t>(p_ - out_.data());
    char* p = p_;
    // Growing moves the buffer: the local cursor follows.
    const auto room = [&](std::size_t k) {
        if (static_cast<std::size_t>(end_ - p) < k) {
            p_ = p;
            grow(k);
            p = p_;
        }
    };
    room(s.size() + 2);
    *p++ = '"';
    const char* d = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = plain_run_end(d, i, n);
        room(run - i + 7);
        std::memcpy(p, d + i, run - i);
        p += run - i;
        i = run;
        if (i == n) break;
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_length(s, i);
            if (len == 0) {
                // Invalid UTF-8: the JSON layer's replacement, byte for byte.
                p_ = out_.data() + start;
                dumped(json::Value(std::string(s)));
                return;
            }
            std::memcpy(p, d + i, len);
            p += len;
            i += len;
            continue;
        }
        switch (c) {
            case '"': *p++ = '\\'; *p++ = '"'; break;
            case '\\': *p++ = '\\'; *p++ = '\\'; break;
            case '\b': *p++ = '\\'; *p++ = 'b'; break;
            case '\f': *p++ = '\\'; *p++ = 'f'; break;
            case '\n': *p++ = '\\'; *p++ = 'n'; break;
            case '\r': *p++ = '\\'; *p++ = 'r'; break;
            case '\t': *p++ = '\\'; *p++ = 't'; break;
            default:
                std::memcpy(p, "\\u00", 4);
                p[4] = kHex[c >> 4];
                p[5] = kHex[c & 0xF];
                p += 6;
        }
        ++i;
    }
    room(1);
    *p++ = '"';
    p_ = p;
}

void put_value(Writer& w, const json::Value& v) {
    using T = json::Value::value_t;
    switch (v.type()) {
        case T::null: w.lit("null"); return;
        case T::boolean: w.boolean(v.get_ref<const json::Value::boolean_t&>()); return;
        case T::string: w.string(v.get_ref<const std::string&>()); return;
        case T::number_integer: w.integer(v.get_ref<const json::Value::number_integer_t&>()); return;
        case T::number_unsigned: w.integer(v.get_ref<const json::Value::number_unsigned_t&>()); return;
        case T::number_float: w.floating(v.get_ref<const json::Value::number_float_t&>()); return;
        case T::array: {
            w.ch('[');
            bool first = true;
            for (const auto& e : v.get_ref<const json::Value::array_t&>()) {
                if (!first) w.ch(',');
                first = false;
                put_value(w, e);
            }
            w.ch(']');
            return;
        }
        case T::object: {
            w.ch('{');
            bool first = true;
            for (const auto& [key, member] : v.get_ref<const json::Value::object_t&>()) {
                if (!first) w.ch(',');
                first = false;
                w.string(key);
                w.ch(':');
                put_value(w, member);
            }
            w.ch('}');
            return;
        }
        default: w.dumped(v); return;  // binary, discarded: never in a ledger, but written as the JSON layer would
    }
}

void put_optional_value(Writer& w, const std::optional<json::Value>& v) {
    if (v) put_value(w, *v);
    else w.lit("null");
}

void put_optional_string(Writer& w, const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.lit("null");
}

}  // namespace

ToolResult new_tool_result(const ToolCall& call) {
    ToolResult r;
    r.taskId = call.taskId;
    r.callId = call.callId;
    r.name = call.name;
    r.success = false;
    r.output = nullptr;
    r.metadata = json::Value::object();
    return r;
}

ToolResult fail_tool_call(const ToolCall& call, std::string_view code, std::string_view message) {
    ToolResult r = new_tool_result(call);
    json::Value error = json::Value::object();
    error["code"] = std::string(code);
    error["message"] = std::string(message);
    r.error = std::move(error);
    return r;
}

StoredJson::StoredJson(const json::Value& value) {
    if (!value.is_null()) *this = from_compact_text(json::dump(value));
}

StoredJson StoredJson::from_compact_text(std::string text) {
    auto bytes = std::make_shared<const std::string>(std::move(text));
    const std::string_view all = *bytes;
    return from_compact_slice(std::move(bytes), all);
}

StoredJson StoredJson::from_compact_slice(std::shared_ptr<const std::string> bytes, std::string_view slice) {
    StoredJson out;
    out.bytes_ = std::move(bytes);
    out.view_ = slice;
    return out;
}

json::Value StoredJson::value() const {
    json::ParseOptions options;
    options.max_depth = kLedgerDepthLimit;
    auto v = json::parse(text(), options);
    return v ? std::move(*v) : json::Value();
}

// ---- Text form ----------------------------------------------------------

namespace {

void put_tool_call(Writer& w, const ToolCall& call) {
    w.lit("{\"taskId\":");
    w.string(call.taskId);
    w.lit(",\"callId\":");
    w.string(call.callId);
    w.lit(",\"name\":");
    w.string(call.name);
    w.lit(",\"input\":");
    put_value(w, call.input);
    w.ch('}');
}

void put_tool_result(Writer& w, const ToolResult& r) {
    w.lit("{\"taskId\":");
    w.string(r.taskId);
    w.lit(",\"callId\":");
    w.string(r.callId);
    w.lit(",\"name\":");
    w.string(r.name);
    w.lit(",\"success\":");
    w.boolean(r.success);
    w.lit(",\"output\":");
    w.raw(r.output.text());
    w.lit(",\"error\":");
    put_optional_value(w, r.error);
    w.lit(",\"path\":");
    put_optional_string(w, r.path);
    w.lit(",\"exitCode\":");
    if (r.exitCode) w.integer(*r.exitCode);
    else w.lit("null");
    w.lit(",\"metadata\":");
    put_value(w, r.metadata);
    w.ch('}');
}

void put_saved_call(Writer& w, const SavedCall& c) {
    w.lit("{\"request\":");
    put_tool_call(w, c.request);
    w.lit(",\"decision\":");
    if (c.decision) w.boolean(*c.decision);
    else w.lit("null");
    w.lit(",\"running\":");
    w.boolean(c.running);
    w.lit(",\"result\":");
    if (c.result) put_tool_result(w, *c.result);
    else w.lit("null");
    w.ch('}');
}

void put_task(Writer& w, const NativeTask& t) {
    w.lit("{\"id\":");
    w.string(t.id);
    w.lit(",\"goal\":");
    w.string(t.goal);
    w.lit(",\"owner\":");
    w.string(t.owner);
    w.lit(",\"status\":");
    w.string(t.status);
    w.lit(",\"currentStep\":");
    put_optional_string(w, t.currentStep);
    w.lit(",\"calls\":{");
    bool first = true;
    for (const auto& [id, call] : t.calls) {
        if (!first) w.ch(',');
        first = false;
        w.string(id);
        w.ch(':');
        put_saved_call(w, call);
    }
    w.lit("},\"result\":");
    put_optional_value(w, t.result);
    w.lit(",\"updatedAt\":");
    w.integer(t.updatedAt);
    w.ch('}');
}

}  // namespace

void tool_call_to_json_text(std::string& out, const ToolCall& call) {
    Writer w(out);
    put_tool_call(w, call);
}

void tool_result_to_json_text(std::string& out, const ToolResult& r) {
    Writer w(out);
    put_tool_result(w, r);
}

std::string tool_call_to_json_text(const ToolCall& call) {
    std::string out;
    tool_call_to_json_text(out, call);
    return out;
}

std::string tool_result_to_json_text(const ToolResult& result) {
    std::string out;
    tool_result_to_json_text(out, result);
    return out;
}

std::string task_store_to_json_text(const NativeTaskStore& store) {
    std::string out;
    task_store_to_json_text(out, store);
    return out;
}

void task_range_to_json_text(std::string& out, NativeTaskStore::const_iterator first,
                             NativeTaskStore::const_iterator last) {
    Writer w(out);
    for (auto it = first; it != last; ++it) {
        if (it != first) w.ch(',');
        w.string(it->first);
        w.ch(':');
        put_task(w, it->second);
    }
}

void task_store_to_json_text(std::string& out, const NativeTaskStore& store) {
    out += '{';
    task_range_to_json_text(out, store.begin(), store.end());
    out += '}';
}

// ---- Value form ---------------------------------------------------------

json::Value tool_call_to_json_value(const ToolCall& call) {
    json::Value v = json::Value::object();
    v["taskId"] = call.taskId;
    v["callId"] = call.callId;
    v["name"] = call.name;
    v["input"] = call.input;
    return v;
}

json::Value tool_result_to_json_value(const ToolResult& r) {
    json::Value v = json::Value::object();
    v["taskId"] = r.taskId;
    v["callId"] = r.callId;
    v["name"] = r.name;
    v["success"] = r.success;
    v["output"] = r.output.value();
    v["error"] = r.error ? *r.error : json::Value(nullptr);
    v["path"] = r.path ? json::Value(*r.path) : json::Value(nullptr);
    v["exitCode"] = r.exitCode ? json::Value(*r.exitCode) : json::Value(nullptr);
    v["metadata"] = r.metadata;
    return v;
}

json::Value saved_call_to_json_value(const SavedCall& c) {
    json::Value v = json::Value::object();
    v["request"] = tool_call_to_json_value(c.request);
    v["decision"] = c.decision ? json::Value(*c.decision) : json::Value(nullptr);
    v["running"] = c.running;
    v["result"] = c.result ? tool_result_to_json_value(*c.result) : json::Value(nullptr);
    return v;
}

json::Value task_to_json_value(const NativeTask& t) {
    json::Value v = json::Value::object();
    v["id"] = t.id;
    v["goal"] = t.goal;
    v["owner"] = t.owner;
    v["status"] = t.status;
    v["currentStep"] = t.currentStep ? json::Value(*t.currentStep) : json::Value(nullptr);
    json::Value calls = json::Value::object();
    for (const auto& [id, call] : t.calls) calls[id] = saved_call_to_json_value(call);
    v["calls"] = std::move(calls);
    v["result"] = t.result ? *t.result : json::Value(nullptr);
    v["updatedAt"] = t.updatedAt;
    return v;
}

// ---- Readers ------------------------------------------------------------

namespace {

json::Fault take_value(const json::Value& v, json::Value& out) {
    out = v;
    return std::nullopt;
}

json::Fault take_optional_value(const json::Value& v, std::optional<json::Value>& out) {
    if (v.is_null()) out.reset();
    else out = v;
    return std::nullopt;
}

json::Fault take_optional_i32(const json::Value& v, std::optional<std::int32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::int32_t n = 0;
    if (auto f = json::read_i32(v, n)) return f;
    out = n;
    return std::nullopt;
}

json::Fault take_optional_bool(const json::Value& v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    bool b = false;
    if (auto f = json::read_bool(v, b)) return f;
    out = b;
    return std::nullopt;
}

json::Fault read_object_kind(const json::Value& v, std::string_view expected) {
    if (!v.is_object()) return json::invalid_type(v, expected);
    return std::nullopt;
}

}  // namespace

std::expected<ToolCall, std::string> tool_call_from_json_value(const json::Value& v) {
    ToolCall c;
    const std::array<json::FieldSpec, 4> fields{{
        {"taskId", [&](const json::Value& x) { return json::read_string(x, c.taskId); }},
        {"callId", [&](const json::Value& x) { return json::read_string(x, c.callId); }},
        {"name", [&](const json::Value& x) { return json::read_string(x, c.name); }},
        {"input", [&](const json::Value& x) { return take_value(x, c.input); }},
    }};
    const json::RecordSpec spec{"struct ToolCall", "struct ToolCall with 4 elements", fields};
    if (auto f = json::read_record(v, spec)) return std::unexpected(*f);
    return c;
}

std::expected<ToolResult, std::string> tool_result_from_json_value(const json::Value& v) {
    ToolResult r;
    const std::array<json::FieldSpec, 9> fields{{
        {"taskId", [&](const json::Value& x) { return json::read_string(x, r.taskId); }},
        {"callId", [&](const json::Value& x) { return json::read_string(x, r.callId); }},
        {"name", [&](const json::Value& x) { return json::read_string(x, r.name); }},
        {"success", [&](const json::Value& x) { return json::read_bool(x, r.success); }},
        {"output",
         [&](const json::Value& x) -> json::Fault {
             r.output = x;
             return std::nullopt;
         }},
        {"error", [&](const json::Value& x) { return take_optional_value(x, r.error); }, false},
        {"path", [&](const json::Value& x) { return json::read_optional_string(x, r.path); }, false},
        {"exitCode", [&](const json::Value& x) { return take_optional_i32(x, r.exitCode); }, false},
        {"metadata", [&](const json::Value& x) { return take_value(x, r.metadata); }},
    }};
    constexpr std::string_view kLength = "struct ToolResult with 9 elements";
    // The array form always carries all nine, absent ones as null.
    if (v.is_array() && v.size() < fields.size()) return std::unexpected(json::invalid_length(v.size(), kLength));
    const json::RecordSpec spec{"struct ToolResult", kLength, fields, json::UnknownKeys::skip};
    if (auto f = json::read_record(v, spec)) return std::unexpected(*f);
    return r;
}

namespace {

std::expected<SavedCall, std::string> saved_call_from_value(const json::Value& v) {
    SavedCall c;
    const std::array<json::FieldSpec, 4> fields{{
        {"request",
         [&](const json::Value& x) -> json::Fault {
             auto call = tool_call_from_json_value(x);
             if (!call) return call.error();
             c.request = std::move(*call);
             return std::nullopt;
         }},
        {"decision", [&](const json::Value& x) { return take_optional_bool(x, c.decision); }, false},
        {"running", [&](const json::Value& x) { return json::read_bool(x, c.running); }},
        {"result",
         [&](const json::Value& x) -> json::Fault {
             if (x.is_null()) {
                 c.result.reset();
                 return std::nullopt;
             }
             auto r = tool_result_from_json_value(x);
             if (!r) return r.error();
             c.result = std::move(*r);
             return std::nullopt;
         },
         false},
    }};
    const json::RecordSpec spec{"struct SavedCall", "struct SavedCall with 4 elements", fields,
                                json::UnknownKeys::skip};
    if (auto f = json::read_record(v, spec)) return std::unexpected(*f);
    return c;
}

std::expected<NativeTask, std::string> task_from_value(const json::Value& v) {
    NativeTask t;
    const std::array<json::FieldSpec, 8> fields{{
        {"id", [&](const json::Value& x) { return json::read_string(x, t.id); }},
        {"goal", [&](const json::Value& x) { return json::read_string(x, t.goal); }},
        {"owner", [&](const json::Value& x) { return json::read_string(x, t.owner); }},
        {"status", [&](const json::Value& x) { return json::read_string(x, t.status); }},
        {"currentStep", [&](const json::Value& x) { return json::read_optional_string(x, t.currentStep); }, false},
        {"calls",
         [&](const json::Value& x) -> json::Fault {
             if (auto f = read_object_kind(x, "a map")) return f;
             std::map<std::string, SavedCall> calls;
             for (auto it = x.begin(); it != x.end(); ++it) {
                 auto call = saved_call_from_value(it.value());
                 if (!call) return call.error();
                 calls.emplace(it.key(), std::move(*call));
             }
             t.calls = std::move(calls);
             return std::nullopt;
         }},
        {"result", [&](const json::Value& x) { return take_optional_value(x, t.result); }, false},
        {"updatedAt", [&](const json::Value& x) { return json::read_u64(x, t.updatedAt); }},
    }};
    const json::RecordSpec spec{"struct NativeTask", "struct NativeTask with 8 elements", fields,
                                json::UnknownKeys::skip};
    if (auto f = json::read_record(v, spec)) return std::unexpected(*f);
    return t;
}

// A repeated key is refused inside the record objects of the ledger (task,
// call, request, result); elsewhere (the map of tasks, the map of calls and
// the free values held in records) the later member wins.
bool refuse_ledger_duplicate(json::ObjectPath path, std::string_view) {
    if (path.size() == 1) return true;                           // a task
    if (path.size() < 3 || path[1] != "calls") return false;     // the task map, a task's result
    if (path.size() == 3) return true;                           // a call
    if (path.size() == 4) return path[3] == "request" || path[3] == "result";
    return false;
}

}  // namespace

std::expected<ToolCall, std::string> tool_call_from_json_text(std::string_view text) {
    json::ParseOptions options;
    options.refuse_duplicate = [](json::ObjectPath path, std::string_view) { return path.empty(); };
    auto v = json::parse(text, options);
    if (!v) return std::unexpected(v.error().text());
    return tool_call_from_json_value(*v);
}

std::expected<ToolResult, std::string> tool_result_from_json_text(std::string_view text) {
    json::ParseOptions options;
    options.refuse_duplicate = [](json::ObjectPath path, std::string_view) { return path.empty(); };
    auto v = json::parse(text, options);
    if (!v) return std::unexpected(v.error().text());
    return tool_result_from_json_value(*v);
}

namespace {

// Reads the ledger text straight into the records, without a tree of the
// whole document: the file can run to hundreds of megabytes, and a tree of
// it costs many times that. A tool's output is checked to be valid JSON and,
// when it is already in the compact form that json::dump writes (always so
// for our own saves), kept as the very bytes of the file. A record written
// as an array, which our writer never does, is read through the JSON layer,
// exactly as the record readers above read it.
//
// The rules are the JSON layer's: whitespace only SP/HT/CR/LF, strings of
// valid UTF-8 with proper escapes, nesting below the ledger's depth limit
// counted from the outer object, a key repeated inside a record refused and
// elsewhere the later member winning.
class LedgerReader {
public:
    explicit LedgerReader(std::string_view text) : s_(text) {}
    // Outputs of at least kShareBytes keep referring to `owner`'s bytes:
    // smaller ones are copied, so that a few small outputs do not keep a
    // large file's bytes alive.
    explicit LedgerReader(std::shared_ptr<const std::string> owner) : s_(*owner), owner_(std::move(owner)) {}

    std::expected<NativeTaskStore, std::string> run() {
        NativeTaskStore store;
        ws();
        if (!at('{')) return std::unexpected(failure("expected a map of tasks"));
        const bool ok = members(0, [&](std::string key) {
            NativeTask task;
            if (!task_record(key, task)) return false;
            if (!is_known_status(task.status)) return fail("unknown task status `" + task.status + "`");
            if (task.id != key) return fail("task `" + task.id + "` filed under `" + key + "`");
            for (const auto& [callId, call] : task.calls) {
                if (call.request.callId != callId)
                    return fail("call `" + call.request.callId + "` filed under `" + callId + "`");
            }
            store.insert_or_assign(std::move(key), std::move(task));
            return true;
        });
        if (!ok) return std::unexpected(error_);
        ws();
        if (pos_ != s_.size()) return std::unexpected(failure("trailing characters"));
        return store;
    }

private:
    // Depths of the records, counted as the JSON layer counts them.
    static constexpr std::size_t kTaskDepth = 2, kCallDepth = 4, kCallPartDepth = 5;

    static constexpr std::size_t kShareBytes = 4096;

    std::string_view s_;
    std::shared_ptr<const std::string> owner_;
    std::size_t pos_ = 0;
    std::string error_;
    std::vector<std::string> path_;  // keys leading to the record being read
    bool blanks_ = false;            // a blank between tokens was skipped: not json::dump's form

    std::string failure(std::string message) {
        fail(std::move(message));
        return error_;
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message) + " at byte " + std::to_string(pos_);
        return false;
    }
    void ws() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
        if (pos_ != start) blanks_ = true;
    }
    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return fail("expected value");
        pos_ += word.size();
        return true;
    }

    // The members of the object at pos_ (at depth `depth` + 1): `on_member`
    // is called with each key, positioned at its value, and must read it.
    // `canonical` (when given) is cleared by a key that json::dump would
    // escape differently.
    template <typename F>
    bool members(std::size_t depth, F&& on_member, bool* canonical = nullptr) {
        bool empty = false;
        if (!open(depth, '}', empty)) return false;
        if (empty) return true;
        for (;;) {
            ws();
            if (!at('"')) return fail("key must be a string");
            std::string key;
            if (!string(key, canonical)) return false;
            ws();
            if (!at(':')) return fail("expected `:`");
            ++pos_;
            ws();
            if (!on_member(std::move(key))) return false;
            bool more = false;
            if (!next('}', more)) return false;
            if (!more) return true;
        }
    }

    // Enters the container at pos_ (at depth `depth` + 1); `empty` when it
    // closes at once.
    bool open(std::size_t depth, char close, bool& empty) {
        if (depth + 1 >= kLedgerDepthLimit) return fail("recursion limit exceeded");
        ++pos_;
        ws();
        empty = at(close);
        if (empty) ++pos_;
        return true;
    }

    // After a member or element: a ',' (`more`) or the container's end.
    bool next(char close, bool& more) {
        ws();
        more = at(',');
        if (more || at(close)) {
            ++pos_;
            return true;
        }
        return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }

    // ---- Validation ----------------------------------------------------

    // Moves past the value at pos_, whose container (if it is one) sits at
    // depth `depth` + 1. `canonical` is cleared when json::dump would write
    // the value differently.
    bool scan(std::size_t depth, bool& canonical) {
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        switch (s_[pos_]) {
            case '{': {
                std::string last;
                bool first = true;
                return members(depth, [&](std::string key) {
                    // json::dump writes members in byte order of their keys, once each.
                    if (!first && key <= last) canonical = false;
                    first = false;
                    last = std::move(key);
                    return scan(depth + 1, canonical);
                }, &canonical);
            }
            case '[': {
                bool empty = false;
                if (!open(depth, ']', empty)) return false;
                if (empty) return true;
                for (;;) {
                    ws();
                    if (!scan(depth + 1, canonical)) return false;
                    bool more = false;
                    if (!next(']', more)) return false;
                    if (!more) return true;
                }
            }
            case '"': return string_bytes(canonical, nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number(canonical);
        }
    }

    // Validates the string at pos_ and moves past it. `plain` (when given)
    // tells whether its bytes are the decoded text as they stand (no escape).
    bool string_bytes(bool& canonical, bool* plain) {
        ++pos_;  // opening quote
        bool escaped = false;
        for (;;) {
            pos_ = plain_end(pos_);
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                if (plain) *plain = !escaped;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                const std::size_t len = util::utf8_sequence_length(s_, pos_);
                if (len == 0) return fail("invalid unicode code point");
                pos_ += len;
                continue;
            }
            // An escape: json::dump writes \" \\ \b \f \n \r \t, and \u00xx
            // (lower-case) for the other control characters only.
            escaped = true;
            ++pos_;
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            const char e = s_[pos_++];
            switch (e) {
                case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case '/': canonical = false; break;
                case 'u': {
                    unsigned unit = 0;
                    bool lower = true;
                    if (!hex4(unit, lower)) return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                        pos_ += 2;
                        unsigned low = 0;
                        if (!hex4(low, lower)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        canonical = false;
                        break;
                    }
                    const bool short_form = unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t';
                    if (unit >= 0x20 || short_form || !lower) canonical = false;
                    break;
                }
                default:
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    bool hex4(unsigned& out, bool& lower) {
        if (pos_ + 4 > s_.size()) {
            pos_ = s_.size();
            return fail("EOF while parsing a string");
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
                lower = false;
            }
            if (d < 0) return fail("invalid escape");
            out = out * 16 + static_cast<unsigned>(d);
            ++pos_;
        }
        return true;
    }

    // The end of the run of bytes at `i` that a string holds as they are.
    std::size_t plain_end(std::size_t i) const { return plain_run_end(s_.data(), i, s_.size()); }

    // Validates the number at pos_ and moves past it.
    bool number(bool& canonical) {
        const std::size_t start = pos_;
        const bool negative = at('-');
        if (negative) ++pos_;
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            return fail(negative ? "invalid number" : "expected value");
        }
        bool is_float = false;
        if (at('.')) {
            is_float = true;
            ++pos_;
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (at('e') || at('E')) {
            is_float = true;
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        if (!is_float) {
            // An integer is written back digit for digit; "-0" and integers
            // beyond 64 bits read as floats.
            std::uint64_t u = 0;
            std::int64_t i = 0;
            const bool fits = negative ? std::from_chars(first, last, i).ec == std::errc()
                                       : std::from_chars(first, last, u).ec == std::errc();
            if (fits && !(negative && last - first == 2 && first[1] == '0')) return true;
        }
        // A float (or an integer read as one): json::dump writes its shortest
        // form, with ".0" on whole numbers.
        auto v = json::parse(std::string_view(first, static_cast<std::size_t>(last - first)));
        if (!v) {
            pos_ = start;
            return fail("number out of range");
        }
        if (canonical) {
            char buf[64];
            char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v->get<double>());
            canonical = std::string_view(buf, static_cast<std::size_t>(end - buf)) ==
                        std::string_view(first, static_cast<std::size_t>(last - first));
        }
        return true;
    }

    // ---- Fields --------------------------------------------------------

    bool string(std::string& out, bool* canonical_out = nullptr) {
        if (!at('"')) return fail("invalid type: expected a string");
        const std::size_t start = pos_;
        bool canonical = true, plain = true;
        if (!string_bytes(canonical, &plain)) return false;
        if (canonical_out && !canonical) *canonical_out = false;
        if (plain) {
            out.assign(s_.data() + start + 1, pos_ - start - 2);
            return true;
        }
        auto v = json::parse(s_.substr(start, pos_ - start));
        if (!v) return fail(v.error().message);
        out = std::move(v->get_ref<std::string&>());
        return true;
    }

    bool optional_string(std::optional<std::string>& out) {
        return nullable(out, [&](std::string& text) { return string(text); });
    }

    bool boolean(bool& out) {
        if (at('t')) {
            out = true;
            return literal("true");
        }
        if (at('f')) {
            out = false;
            return literal("false");
        }
        return fail("invalid type: expected a boolean");
    }

    // An integer field: digits only, as our writer puts them.
    template <typename Int>
    bool integer(Int& out, std::string_view expected) {
        const std::size_t start = pos_;
        bool canonical = true;
        if (!at('-') && !(pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'))
            return fail("invalid type: expected " + std::string(expected));
        if (!number(canonical)) return false;
        const std::string_view digits = s_.substr(start, pos_ - start);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits == "-0")
            return fail("invalid value: expected " + std::string(expected));
        return true;
    }

    // Any value, as a json::Value built by the JSON layer from its bytes.
    bool value(std::size_t depth, json::Value& out) {
        const std::size_t start = pos_;
        bool canonical = true;
        if (!scan(depth, canonical)) return false;
        json::ParseOptions options;
        options.max_depth = kLedgerDepthLimit - depth;
        auto v = json::parse(s_.substr(start, pos_ - start), options);
        if (!v) return fail(v.error().message);
        out = std::move(*v);
        return true;
    }

    // Any value, kept as compact text: the file's own bytes when they are
    // already in that form.
    bool stored(std::size_t depth, StoredJson& out) {
        const std::size_t start = pos_;
        bool canonical = true;
        blanks_ = false;
        if (!scan(depth, canonical)) return false;
        const std::string_view bytes = s_.substr(start, pos_ - start);
        if (canonical && !blanks_) {
            out = owner_ && bytes.size() >= kShareBytes ? StoredJson::from_compact_slice(owner_, bytes)
                                                        : StoredJson::from_compact_text(std::string(bytes));
            return true;
        }
        json::ParseOptions options;
        options.max_depth = kLedgerDepthLimit - depth;
        auto v = json::parse(bytes, options);
        if (!v) return fail(v.error().message);
        out = StoredJson(*v);
        return true;
    }

    // ---- Records -------------------------------------------------------

    // A field seen twice in one record object is refused; a missing required one too.
    struct Seen {
        std::uint32_t bits = 0;
        bool first(std::size_t k) {
            const std::uint32_t bit = 1u << k;
            const bool fresh = (bits & bit) == 0;
            bits |= bit;
            return fresh;
        }
        bool has(std::size_t k) const { return (bits >> k) & 1u; }
    };

    template <std::size_t N>
    bool record_object(std::size_t depth, const std::array<std::string_view, N>& keys,
                       std::uint32_t required, bool skip_unknown, const auto& read_field) {
        Seen seen;
        std::vector<std::string> skipped;
        const bool ok = members(depth, [&](std::string key) {
            const auto k = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
            if (k == N) {
                if (!skip_unknown) return fail(json::unknown_field(key, keys));
                if (std::find(skipped.begin(), skipped.end(), key) != skipped.end())
                    return fail(json::duplicate_field(key));
                skipped.push_back(key);
                bool canonical = true;
                return scan(depth + 1, canonical);
            }
            if (!seen.first(k)) return fail(json::duplicate_field(key));
            return read_field(k);
        });
        if (!ok) return false;
        for (std::size_t k = 0; k < N; ++k) {
            if (((required >> k) & 1u) && !seen.has(k)) return fail(json::missing_field(keys[k]));
        }
        return true;
    }

    // A record that is not written as an object: through the JSON layer, with
    // the duplicate rule of its place in the ledger.
    template <typename Reader>
    bool through_tree(std::size_t depth, const Reader& read) {
        const std::size_t start = pos_;
        bool canonical = true;
        if (!scan(depth, canonical)) return false;
        json::ParseOptions options;
        options.max_depth = kLedgerDepthLimit - depth;
        options.refuse_duplicate = [this](json::ObjectPath inner, std::string_view key) {
            std::vector<std::string_view> full(path_.begin(), path_.end());
            full.insert(full.end(), inner.begin(), inner.end());
            return refuse_ledger_duplicate(full, key);
        };
        auto v = json::parse(s_.substr(start, pos_ - start), options);
        if (!v) return fail(v.error().text());
        if (auto f = read(*v)) return fail(*f);
        return true;
    }

    // A record written as an array, read by its tree reader `from_value`.
    template <typename T, typename FromValue>
    bool tree_record(std::size_t depth, T& out, FromValue from_value) {
        return through_tree(depth, [&](const json::Value& v) -> json::Fault {
            auto read = from_value(v);
            if (!read) return read.error();
            out = std::move(*read);
            return std::nullopt;
        });
    }

    // null, or what `read` reads into the emplaced value.
    template <typename T, typename Read>
    bool nullable(std::optional<T>& out, Read read) {
        if (at('n')) {
            out.reset();
            return literal("null");
        }
        out.emplace();
        return read(*out);
    }

    struct PathGuard {
        std::vector<std::string>& path;
        PathGuard(std::vector<std::string>& p, std::string key) : path(p) { path.push_back(std::move(key)); }
        ~PathGuard() { path.pop_back(); }
    };

    bool task_record(const std::string& key, NativeTask& t) {
        PathGuard guard(path_, key);
        if (!at('{')) return tree_record(kTaskDepth - 1, t, task_from_value);
        static constexpr std::array<std::string_view, 8> keys{"id",    "goal",   "owner",  "status",
                                                               "currentStep", "calls", "result", "updatedAt"};
        constexpr std::uint32_t required = 0b10101111;
        return record_object(kTaskDepth - 1, keys, required, true, [&](std::size_t k) {
            switch (k) {
                case 0: return string(t.id);
                case 1: return string(t.goal);
                case 2: return string(t.owner);
                case 3: return string(t.status);
                case 4: return optional_string(t.currentStep);
                case 5: return calls(t.calls);
                case 6: return nullable(t.result, [&](json::Value& v) { return value(kTaskDepth, v); });
                default: return integer(t.updatedAt, "u64");
            }
        });
    }

    bool calls(std::map<std::string, SavedCall>& out) {
        if (!at('{')) return fail("invalid type: expected a map");
        PathGuard guard(path_, "calls");
        std::map<std::string, SavedCall> read;
        const bool ok = members(kTaskDepth, [&](std::string key) {
            SavedCall call;
            if (!call_record(key, call)) return false;
            read.insert_or_assign(std::move(key), std::move(call));
            return true;
        });
        if (!ok) return false;
        out = std::move(read);
        return true;
    }

    bool call_record(const std::string& key, SavedCall& c) {
        PathGuard guard(path_, key);
        if (!at('{')) return tree_record(kCallDepth - 1, c, saved_call_from_value);
        static constexpr std::array<std::string_view, 4> keys{"request", "decision", "running", "result"};
        return record_object(kCallDepth - 1, keys, 0b0101, true, [&](std::size_t k) {
            switch (k) {
                case 0: return request_record(c.request);
                case 1: return nullable(c.decision, [&](bool& b) { return boolean(b); });
                case 2: return boolean(c.running);
                default: return nullable(c.result, [&](ToolResult& r) { return result_record(r); });
            }
        });
    }

    bool request_record(ToolCall& call) {
        PathGuard guard(path_, "request");
        if (!at('{')) return tree_record(kCallPartDepth - 1, call, tool_call_from_json_value);
        static constexpr std::array<std::string_view, 4> keys{"taskId", "callId", "name", "input"};
        return record_object(kCallPartDepth - 1, keys, 0b1111, false, [&](std::size_t k) {
            switch (k) {
                case 0: return string(call.taskId);
                case 1: return string(call.callId);
                case 2: return string(call.name);
                default: return value(kCallPartDepth, call.input);
            }
        });
    }

    bool result_record(ToolResult& r) {
        PathGuard guard(path_, "result");
        if (!at('{')) return tree_record(kCallPartDepth - 1, r, tool_result_from_json_value);
        static constexpr std::array<std::string_view, 9> keys{"taskId", "callId", "name",     "success", "output",
                                                              "error",  "path",   "exitCode", "metadata"};
        constexpr std::uint32_t required = 0b100011111;
        return record_object(kCallPartDepth - 1, keys, required, true, [&](std::size_t k) {
            switch (k) {
                case 0: return string(r.taskId);
                case 1: return string(r.callId);
                case 2: return string(r.name);
                case 3: return boolean(r.success);
                case 4: return stored(kCallPartDepth, r.output);
                case 5: return nullable(r.error, [&](json::Value& v) { return value(kCallPartDepth, v); });
                case 6: return optional_string(r.path);
                case 7: return nullable(r.exitCode, [&](std::int32_t& n) { return integer(n, "i32"); });
                default: return value(kCallPartDepth, r.metadata);
            }
        });
    }
};

}  // namespace

std::expected<NativeTaskStore, std::string> task_store_from_json_text(std::string_view text) {
    return LedgerReader(text).run();
}

std::expected<NativeTaskStore, std::string> task_store_from_json_text(std::shared_ptr<const std::string> text) {
    return LedgerReader(std::move(text)).run();
}

// ---- Helpers ------------------------------------------------------------

bool is_terminal_status(std::string_view status) {
    return status == kStatusFailed || status == kStatusBlocked || status == kStatusCompleted ||
           status == kStatusCancelled;
}

bool is_known_status(std::string_view status) {
    return is_terminal_status(status) || status == kStatusPending || status == kStatusRunning ||
           status == kStatusWaitingApproval;
}

bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > 180) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_task_stopped(AppState& state, const std::string& taskId) {
    auto tasks = state.tasks->lock();
    if (!tasks) return true;
    auto it = (*tasks)->find(taskId);
    if (it == (*tasks)->end()) return true;
    return is_terminal_status(it->second.status);
}

bool is_task_stopped_via_state(App& app, const std::string& taskId) { return is_task_stopped(app.state(), taskId); }

}  // namespace varn::agent_runtime
