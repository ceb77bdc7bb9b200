#include "agent_runtime/records.hpp"

#include "json/serde.hpp"
#include "lib/app.hpp"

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
    put_value(w, r.output);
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
    v["output"] = r.output;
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
        {"output", [&](const json::Value& x) { return take_value(x, r.output); }},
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

std::expected<NativeTaskStore, std::string> task_store_from_json_text(std::string_view text) {
    json::ParseOptions options;
    options.max_depth = kLedgerDepthLimit;
    options.refuse_duplicate = refuse_ledger_duplicate;
    auto v = json::parse(text, options);
    if (!v) return std::unexpected(v.error().text());
    if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "a map"));
    NativeTaskStore store;
    for (auto it = v->begin(); it != v->end(); ++it) {
        auto task = task_from_value(it.value());
        if (!task) return std::unexpected(task.error());
        store.emplace(it.key(), std::move(*task));
    }
    return store;
}

// ---- Helpers ------------------------------------------------------------

bool is_terminal_status(std::string_view status) {
    return status == kStatusFailed || status == kStatusBlocked || status == kStatusCompleted ||
           status == kStatusCancelled;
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
    auto tasks = state.tasks.lock();
    if (!tasks) return true;
    auto it = (*tasks)->find(taskId);
    if (it == (*tasks)->end()) return true;
    return is_terminal_status(it->second.status);
}

bool is_task_stopped_via_state(App& app, const std::string& taskId) { return is_task_stopped(app.state(), taskId); }

}  // namespace varn::agent_runtime
