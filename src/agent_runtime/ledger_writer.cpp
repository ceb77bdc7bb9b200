// The ledger's text writer, and the text form of the tool-call replies.
#include "agent_runtime/records.hpp"
#include "agent_runtime/records_internal.hpp"

#include "json/text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace varn::agent_runtime {

namespace {

using json::plain_run_end;

// The ledger is rewritten whole on every change (tens of megabytes for a
// large task map), so its writer is a plain byte appender: the output grows
// without zero-filling, fixed texts are copied at once, runs of plain string
// bytes are copied at once, numbers are written in place. The bytes are
// exactly those json::dump gives: the same escapes, U+FFFD for invalid UTF-8
// (such strings go through json::dump itself), nlohmann's float form so
// "1.0" stays "1.0".
class Writer {
public:
    // With `holes`, large outputs are noted there instead of copied.
    explicit Writer(std::string& out, std::vector<TaskImage::Hole>* holes = nullptr)
        : out_(out), p_(out.data() + out.size()), end_(p_), holes_(holes) {}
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
        if (b)
            lit("true");
        else
            lit("false");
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
    // A tool's output: copied, or noted for the save to write from where it lies.
    void stored(const StoredJson& j) {
        const std::string_view text = j.text();
        if (holes_ != nullptr && text.size() >= kImageHoleBytes) {
            holes_->push_back({static_cast<std::size_t>(p_ - out_.data()), j});
            return;
        }
        raw(text);
    }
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
    std::vector<TaskImage::Hole>* holes_;
};

void Writer::string(std::string_view s) {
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
            const std::size_t len = util::utf8_sequence_length(s, i);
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
        p = json::put_escape(p, c);
        ++i;
    }
    room(1);
    *p++ = '"';
    p_ = p;
}

void put_value(Writer& w, const json::Value& v) {
    using T = json::Value::value_t;
    switch (v.type()) {
        case T::null:
            w.lit("null");
            return;
        case T::boolean:
            w.boolean(v.get_ref<const json::Value::boolean_t&>());
            return;
        case T::string:
            w.string(v.get_ref<const std::string&>());
            return;
        case T::number_integer:
            w.integer(v.get_ref<const json::Value::number_integer_t&>());
            return;
        case T::number_unsigned:
            w.integer(v.get_ref<const json::Value::number_unsigned_t&>());
            return;
        case T::number_float:
            w.floating(v.get_ref<const json::Value::number_float_t&>());
            return;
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
        default:
            w.dumped(v);
            return;  // binary, discarded: never in a ledger, but written as the JSON layer would
    }
}

void put_optional_value(Writer& w, const std::optional<json::Value>& v) {
    if (v)
        put_value(w, *v);
    else
        w.lit("null");
}

void put_optional_string(Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.lit("null");
}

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
    w.stored(r.output);
    w.lit(",\"error\":");
    put_optional_value(w, r.error);
    w.lit(",\"path\":");
    put_optional_string(w, r.path);
    w.lit(",\"exitCode\":");
    if (r.exitCode)
        w.integer(*r.exitCode);
    else
        w.lit("null");
    w.lit(",\"metadata\":");
    put_value(w, r.metadata);
    w.ch('}');
}

void put_saved_call(Writer& w, const SavedCall& c) {
    w.lit("{\"request\":");
    put_tool_call(w, c.request);
    w.lit(",\"decision\":");
    if (c.decision)
        w.boolean(*c.decision);
    else
        w.lit("null");
    w.lit(",\"running\":");
    w.boolean(c.running);
    w.lit(",\"result\":");
    if (c.result)
        put_tool_result(w, *c.result);
    else
        w.lit("null");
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
    w.string(status_text(t.status));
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

std::string native_task_store_to_json_text(const NativeTaskStore& store) {
    std::string out;
    native_task_store_to_json_text(out, store);
    return out;
}

void task_to_image(TaskImage& img, const std::string& id, const NativeTask& task) {
    img.text.clear();
    img.holes.clear();
    {
        Writer w(img.text, &img.holes);
        w.string(id);
        w.ch(':');
        put_task(w, task);
    }
    // Kept until the task changes: no room left over from the writer's growth.
    if (img.text.capacity() > img.text.size() + img.text.size() / 4 + 64) img.text.shrink_to_fit();
    img.bytes = img.text.size();
    for (const auto& hole : img.holes) img.bytes += hole.output.text().size();
}

void native_task_store_to_json_text(std::string& out, const NativeTaskStore& store) {
    Writer w(out);
    w.ch('{');
    for (auto it = store.begin(); it != store.end(); ++it) {
        if (it != store.begin()) w.ch(',');
        w.string(it->first);
        w.ch(':');
        put_task(w, it->second);
    }
    w.ch('}');
}

}  // namespace varn::agent_runtime
