#include "agent_runtime/records.hpp"

#include "json/serde.hpp"
#include "lib/app.hpp"
#include "util/text.hpp"

#include <array>
#include <chrono>

namespace varn::agent_runtime {

namespace {

void put_key(std::string& out, std::string_view key) {
    // Keys are our own ASCII field names: nothing to escape.
    out += '"';
    out += key;
    out += "\":";
}

// The ledger is rewritten whole on every change, so its writer avoids a
// serializer object per value: strings and containers are written here, in
// exactly the form json::dump gives them (the same escapes, U+FFFD for
// invalid UTF-8, floats through json::dump so "1.0" stays "1.0").
void put_string(std::string& out, std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) ascii &= c < 0x80;
    if (!ascii && !util::is_valid_utf8(s)) {
        json::dump_to(out, json::Value(std::string(s)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void put_value(std::string& out, const json::Value& v) {
    using T = json::Value::value_t;
    switch (v.type()) {
        case T::null: out += "null"; return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::string: put_string(out, v.get_ref<const std::string&>()); return;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                put_value(out, e);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                put_string(out, it.key());
                out += ':';
                put_value(out, it.value());
            }
            out += '}';
            return;
        }
        default: json::dump_to(out, v); return;  // floats keep the JSON layer's exact form
    }
}

void put_optional_value(std::string& out, const std::optional<json::Value>& v) {
    if (v) put_value(out, *v);
    else out += "null";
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

void tool_call_to_json_text(std::string& out, const ToolCall& call) {
    out += '{';
    put_key(out, "taskId");
    put_string(out, call.taskId);
    out += ',';
    put_key(out, "callId");
    put_string(out, call.callId);
    out += ',';
    put_key(out, "name");
    put_string(out, call.name);
    out += ',';
    put_key(out, "input");
    put_value(out, call.input);
    out += '}';
}

void tool_result_to_json_text(std::string& out, const ToolResult& r) {
    out += '{';
    put_key(out, "taskId");
    put_string(out, r.taskId);
    out += ',';
    put_key(out, "callId");
    put_string(out, r.callId);
    out += ',';
    put_key(out, "name");
    put_string(out, r.name);
    out += ',';
    put_key(out, "success");
    out += r.success ? "true" : "false";
    out += ',';
    put_key(out, "output");
    put_value(out, r.output);
    out += ',';
    put_key(out, "error");
    put_optional_value(out, r.error);
    out += ',';
    put_key(out, "path");
    if (r.path) put_string(out, *r.path);
    else out += "null";
    out += ',';
    put_key(out, "exitCode");
    if (r.exitCode) out += std::to_string(*r.exitCode);
    else out += "null";
    out += ',';
    put_key(out, "metadata");
    put_value(out, r.metadata);
    out += '}';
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

namespace {

void saved_call_to_text(std::string& out, const SavedCall& c) {
    out += '{';
    put_key(out, "request");
    tool_call_to_json_text(out, c.request);
    out += ',';
    put_key(out, "decision");
    if (c.decision) out += *c.decision ? "true" : "false";
    else out += "null";
    out += ',';
    put_key(out, "running");
    out += c.running ? "true" : "false";
    out += ',';
    put_key(out, "result");
    if (c.result) tool_result_to_json_text(out, *c.result);
    else out += "null";
    out += '}';
}

void task_to_text(std::string& out, const NativeTask& t) {
    out += '{';
    put_key(out, "id");
    put_string(out, t.id);
    out += ',';
    put_key(out, "goal");
    put_string(out, t.goal);
    out += ',';
    put_key(out, "owner");
    put_string(out, t.owner);
    out += ',';
    put_key(out, "status");
    put_string(out, t.status);
    out += ',';
    put_key(out, "currentStep");
    if (t.currentStep) put_string(out, *t.currentStep);
    else out += "null";
    out += ',';
    put_key(out, "calls");
    out += '{';
    bool first = true;
    for (const auto& [id, call] : t.calls) {
        if (!first) out += ',';
        first = false;
        put_string(out, id);
        out += ':';
        saved_call_to_text(out, call);
    }
    out += '}';
    out += ',';
    put_key(out, "result");
    put_optional_value(out, t.result);
    out += ',';
    put_key(out, "updatedAt");
    out += std::to_string(t.updatedAt);
    out += '}';
}

}  // namespace

std::string task_store_to_json_text(const NativeTaskStore& store) {
    std::string out;
    task_store_to_json_text(out, store);
    return out;
}

void task_store_to_json_text(std::string& out, const NativeTaskStore& store) {
    out += '{';
    bool first = true;
    for (const auto& [id, task] : store) {
        if (!first) out += ',';
        first = false;
        put_string(out, id);
        out += ':';
        task_to_text(out, task);
    }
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
