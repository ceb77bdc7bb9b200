// The record builders, their value form and their tree readers.
#include "agent_runtime/records.hpp"
#include "agent_runtime/records_internal.hpp"
#include "agent_runtime/texts.hpp"

#include "core/app.hpp"
#include "json/serde.hpp"
#include "util/text.hpp"

#include <array>
#include <chrono>

namespace varn::agent_runtime {

// Every result starts as a failure: success false, null output, no error, path or exit code, and
// an empty metadata object, with only the three identifiers copied from the call. A builder has to
// set success itself.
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

// Adds only the {code, message} error object, so the result stays a failure with null output.
ToolResult fail_tool_call(const ToolCall& call, std::string_view code, std::string_view message) {
    ToolResult r = new_tool_result(call);
    json::Value error = json::Value::object();
    error["code"] = std::string(code);
    error["message"] = std::string(message);
    r.error = std::move(error);
    return r;
}

StoredJson::StoredJson(const json::Value& value) {
    // A null value leaves bytes_ empty, so text() answers "null" without allocating; any other
    // value is dumped once to compact text.
    if (!value.is_null()) *this = from_compact_text(json::dump(value));
}

StoredJson StoredJson::from_compact_text(std::string text) {
    // Kept for the life of the process: not the room its writer grew into.
    if (text.capacity() - text.size() > text.size() / 8 + 4096) text.shrink_to_fit();
    auto bytes = std::make_shared<const std::string>(std::move(text));
    const std::string_view all = *bytes;
    // The view points into the string that the shared_ptr owns; moving the pointer does not move
    // that string, so the view stays valid.
    return from_compact_slice(std::move(bytes), all);
}

StoredJson StoredJson::from_compact_slice(std::shared_ptr<const std::string> bytes, std::string_view slice) {
    StoredJson out;
    out.bytes_ = std::move(bytes);
    // `slice` must lie inside *bytes; the view lives only as long as out keeps bytes_.
    out.view_ = slice;
    return out;
}

json::Value StoredJson::value() const {
    json::ParseOptions options;
    options.max_depth = kLedgerDepthLimit;
    // The kept text is parsed again on every call, with the ledger's depth limit; a text that
    // fails to parse yields a default-constructed json::Value, not an error.
    auto v = json::parse(text(), options);
    return v ? std::move(*v) : json::Value();
}

// ---- Value form ---------------------------------------------------------

json::Value tool_call_to_json(const ToolCall& call) {
    json::Value v = json::Value::object();
    v["taskId"] = call.taskId;
    v["callId"] = call.callId;
    v["name"] = call.name;
    v["input"] = call.input;
    return v;
}

json::Value tool_result_to_json(const ToolResult& r) {
    json::Value v = json::Value::object();
    v["taskId"] = r.taskId;
    v["callId"] = r.callId;
    v["name"] = r.name;
    v["success"] = r.success;
    // Turns the stored text back into a tree, so the value form pays the tree's cost that
    // StoredJson otherwise avoids.
    v["output"] = r.output.value();
    // Absent optionals are written as explicit nulls, so every one of the nine keys is always
    // present.
    v["error"] = r.error ? *r.error : json::Value(nullptr);
    v["path"] = r.path ? json::Value(*r.path) : json::Value(nullptr);
    v["exitCode"] = r.exitCode ? json::Value(*r.exitCode) : json::Value(nullptr);
    v["metadata"] = r.metadata;
    return v;
}

json::Value saved_call_to_json(const SavedCall& c) {
    json::Value v = json::Value::object();
    v["request"] = tool_call_to_json(c.request);
    // A null decision marks a call that has not been decided yet.
    v["decision"] = c.decision ? json::Value(*c.decision) : json::Value(nullptr);
    v["running"] = c.running;
    v["result"] = c.result ? tool_result_to_json(*c.result) : json::Value(nullptr);
    return v;
}

json::Value task_to_json(const NativeTask& t) {
    json::Value v = json::Value::object();
    v["id"] = t.id;
    v["goal"] = t.goal;
    v["owner"] = t.owner;
    v["status"] = std::string(status_text(t.status));
    v["currentStep"] = t.currentStep ? json::Value(*t.currentStep) : json::Value(nullptr);
    json::Value calls = json::Value::object();
    // Calls come out keyed by callId in the map's byte order.
    for (const auto& [id, call] : t.calls) calls[id] = saved_call_to_json(call);
    v["calls"] = std::move(calls);
    v["result"] = t.result ? *t.result : json::Value(nullptr);
    v["updatedAt"] = t.updatedAt;
    return v;
}

// ---- Readers ------------------------------------------------------------

namespace {

// Copies any value, null included, and never reports a fault.
json::Fault take_value(const json::Value& v, json::Value& out) {
    out = v;
    return std::nullopt;
}

// A null becomes absent, so a stored null and a missing value read the same way.
json::Fault take_optional_value(const json::Value& v, std::optional<json::Value>& out) {
    if (v.is_null())
        out.reset();
    else
        out = v;
    return std::nullopt;
}

// A non-null value must read as a 32-bit integer; on a fault, `out` is left untouched and the
// fault is returned.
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

// Checks only that the value is an object; its members are checked by the caller.
json::Fault read_object_kind(const json::Value& v, std::string_view expected) {
    if (!v.is_object()) return json::invalid_type(v, expected);
    return std::nullopt;
}

}  // namespace

std::expected<ToolCall, std::string> tool_call_from_json(const json::Value& v) {
    ToolCall c;
    const std::array<json::FieldSpec, 4> fields{{
        {"taskId", [&](const json::Value& x) { return json::read_string(x, c.taskId); }},
        {"callId", [&](const json::Value& x) { return json::read_string(x, c.callId); }},
        {"name", [&](const json::Value& x) { return json::read_string(x, c.name); }},
        {"input", [&](const json::Value& x) { return take_value(x, c.input); }},
    }};
    // Unlike the other three readers, this spec passes no UnknownKeys::skip, which matches the
    // strict reading that the header gives.
    const json::RecordSpec spec{"struct ToolCall", "struct ToolCall with 4 elements", fields};
    if (auto f = json::read_record(v, spec)) return std::unexpected(*f);
    return c;
}

std::expected<ToolResult, std::string> tool_result_from_json(const json::Value& v) {
    ToolResult r;
    const std::array<json::FieldSpec, 9> fields{{
        {"taskId", [&](const json::Value& x) { return json::read_string(x, r.taskId); }},
        {"callId", [&](const json::Value& x) { return json::read_string(x, r.callId); }},
        {"name", [&](const json::Value& x) { return json::read_string(x, r.name); }},
        {"success", [&](const json::Value& x) { return json::read_bool(x, r.success); }},
        {"output",
         [&](const json::Value& x) -> json::Fault {
             // The assignment goes through StoredJson's implicit constructor, so the tree is
             // dumped once to compact text; a null stays null.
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

namespace detail {

std::expected<SavedCall, std::string> saved_call_from_json(const json::Value& v) {
    SavedCall c;
    const std::array<json::FieldSpec, 4> fields{{
        {"request",
         [&](const json::Value& x) -> json::Fault {
             // The request is read with the strict ToolCall reader, and its error text becomes
             // this field's fault.
             auto call = tool_call_from_json(x);
             if (!call) return call.error();
             c.request = std::move(*call);
             return std::nullopt;
         }},
        {"decision", [&](const json::Value& x) { return take_optional_bool(x, c.decision); }, false},
        {"running", [&](const json::Value& x) { return json::read_bool(x, c.running); }},
        {"result",
         [&](const json::Value& x) -> json::Fault {
             // A null result means the call has not finished yet.
             if (x.is_null()) {
                 c.result.reset();
                 return std::nullopt;
             }
             auto r = tool_result_from_json(x);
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

// The status is handed back as raw text in `status` and is not checked against the seven here, so
// t.status stays pending; the caller converts it.
std::expected<NativeTask, std::string> task_from_json(const json::Value& v, std::string& status) {
    NativeTask t;
    const std::array<json::FieldSpec, 8> fields{{
        {"id", [&](const json::Value& x) { return json::read_string(x, t.id); }},
        {"goal", [&](const json::Value& x) { return json::read_string(x, t.goal); }},
        {"owner", [&](const json::Value& x) { return json::read_string(x, t.owner); }},
        {"status", [&](const json::Value& x) { return json::read_string(x, status); }},
        {"currentStep", [&](const json::Value& x) { return json::read_optional_string(x, t.currentStep); }, false},
        {"calls",
         [&](const json::Value& x) -> json::Fault {
             // `calls` must be an object. Each member is read as a SavedCall, and the first bad
             // one fails the whole task; the key is not compared with the call's own callId here.
             if (auto f = read_object_kind(x, "a map")) return f;
             std::map<std::string, SavedCall> calls;
             for (auto it = x.begin(); it != x.end(); ++it) {
                 auto call = saved_call_from_json(it.value());
                 if (!call) return call.error();
                 calls.emplace(it.key(), std::move(*call));
             }
             // The map is built aside and moved in only once every call has been read.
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

}  // namespace detail

// ---- Helpers ------------------------------------------------------------

namespace {

// One table serves both status_text and task_status_from_text, so a new status needs only one row
// here.
constexpr std::array<std::pair<TaskStatus, std::string_view>, 7> kStatusTexts{{
    {TaskStatus::pending, "pending"},
    {TaskStatus::running, "running"},
    {TaskStatus::waiting_approval, "waiting_approval"},
    {TaskStatus::blocked, "blocked"},
    {TaskStatus::completed, "completed"},
    {TaskStatus::cancelled, "cancelled"},
    {TaskStatus::failed, "failed"},
}};

}  // namespace

std::string_view status_text(TaskStatus status) {
    for (const auto& [s, text] : kStatusTexts)
        if (s == status) return text;
    // A value missing from the table yields an empty view.
    return {};
}

std::optional<TaskStatus> task_status_from_text(std::string_view text) {
    for (const auto& [s, t] : kStatusTexts)
        if (t == text) return s;
    return std::nullopt;
}

// Blocked counts as ended. A task that agent_task_end blocked because its sessions were still
// running cannot be ended again, and a later end call only flushes the store.
bool is_terminal(TaskStatus status) {
    return status == TaskStatus::failed || status == TaskStatus::blocked || status == TaskStatus::completed ||
           status == TaskStatus::cancelled;
}

// For example, "task:42_a-B" passes, while "task 1" fails on its space. Bytes of 128 or more fail
// too, because each byte is read as unsigned char.
bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > texts::kMaxIdBytes) return false;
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
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_task_stopped(AppState& state, const std::string& taskId, std::string_view refused_tool) {
    auto tasks = native_task_store(state).lock();
    // A missing map, a missing task and an ended task all count as stopped, so work that checks
    // this stops instead of running on.
    if (!tasks) return true;
    auto it = (*tasks)->find(taskId);
    if (it == (*tasks)->end()) return true;
    const NativeTask& task = it->second;
    if (is_terminal(task.status)) return true;
    // With no tool named, the refusal scan is skipped.
    if (refused_tool.empty()) return false;
    for (const auto& [id, call] : task.calls)
        if (call.request.name == refused_tool && call.decision == false) return true;
    return false;
}

// Names no refused tool, so only the missing, ended and unusable-map checks apply.
bool is_task_stopped_via_state(App& app, const std::string& taskId) { return is_task_stopped(app.state(), taskId); }

}  // namespace varn::agent_runtime
