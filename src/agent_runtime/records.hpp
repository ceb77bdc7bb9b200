#pragma once
// The tool-call, tool-result and native-task records, the task map, and
// their JSON forms.
//
// Two forms: the text form (the ledger file, the tool-call replies) writes
// every field in declaration order, compact, absent optionals as null; the
// value form (the task snapshot) is a json::Value, so its keys come out in
// byte order.
#include "core/app_state.hpp"
#include "json/json.hpp"
#include "util/guarded.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace varn {
struct AppState;
class App;
}  // namespace varn

namespace varn::agent_runtime {

// A JSON value held as its compact text, byte for byte what json::dump
// writes. A tool's output can hold hundreds of thousands of small objects (a
// folder listing): as a tree it costs several times its text, and every
// ledger save and reply would walk that tree again. As text it costs its
// size and is written with one copy. A large output read from the ledger
// file stays where the file's bytes lie (the text is immutable and shared),
// so loading a ledger does not copy most of it a second time.
class StoredJson {
public:
    StoredJson() = default;  // null
    StoredJson(std::nullptr_t) {}
    StoredJson(const json::Value& value);  // NOLINT(google-explicit-constructor): stands in for a json::Value
    // `text` must already be json::dump's form of a value.
    static StoredJson from_compact_text(std::string text);
    // The same for a slice of `bytes`, which it keeps alive.
    static StoredJson from_compact_slice(std::shared_ptr<const std::string> bytes, std::string_view slice);

    std::string_view text() const { return bytes_ ? view_ : std::string_view("null"); }
    bool is_null() const { return text() == "null"; }
    json::Value value() const;
    operator json::Value() const {
        return value();
    }  // NOLINT(google-explicit-constructor): reads like the json::Value it holds

private:
    std::shared_ptr<const std::string> bytes_;  // none: null
    std::string_view view_;
};

struct ToolCall {
    std::string taskId;
    std::string callId;
    std::string name;
    json::Value input;  // any JSON value, null included
};

struct ToolResult {
    std::string taskId;
    std::string callId;
    std::string name;
    bool success = false;
    StoredJson output;                 // null when there is none
    std::optional<json::Value> error;  // a ToolError object {code, message} when a builder made it
    std::optional<std::string> path;
    std::optional<std::int32_t> exitCode;
    json::Value metadata = json::Value::object();
};

struct SavedCall {
    ToolCall request;
    std::optional<bool> decision;
    bool running = false;
    std::optional<ToolResult> result;
};

// A task's status, stored and shown as its text (status_text).
enum class TaskStatus { pending, running, waiting_approval, blocked, completed, cancelled, failed };

struct NativeTask {
    std::string id;
    std::string goal;
    std::string owner;
    TaskStatus status = TaskStatus::pending;
    std::optional<std::string> currentStep;
    std::map<std::string, SavedCall> calls;  // by callId, byte order
    std::optional<json::Value> result;
    std::uint64_t updatedAt = 0;
};

// What the ledger's writer keeps of each task's text between saves (the
// writer's own type), so that a save serialises only the tasks that changed.
struct TaskImage;
class TaskImages {
public:
    TaskImages() = default;
    // A copy of the map starts without them: its tasks change apart from
    // the original's.
    TaskImages(const TaskImages&) {}
    TaskImages& operator=(const TaskImages&) {
        by_id.clear();
        return *this;
    }
    TaskImages(TaskImages&&) = default;
    TaskImages& operator=(TaskImages&&) = default;
    std::map<std::string, std::shared_ptr<const TaskImage>, std::less<>> by_id;
};

// Task id -> task, in byte order of the ids.
struct NativeTaskStore : std::map<std::string, NativeTask> {
    using std::map<std::string, NativeTask>::map;
    // Drops the kept text of a task that was changed; every change to a
    // task in a map that is saved with commit_native_task_store must be
    // followed by this (the commit does it for the task it names).
    void changed(std::string_view id) {
        if (auto it = images.by_id.find(id); it != images.by_id.end()) images.by_id.erase(it);
    }
    TaskImages images;
    // Set while the map holds a change that its last save could not write
    // (a tool's result: the run cannot be taken back): an answer that
    // reports success must write it first.
    bool unsaved = false;
};

// The process's native task store (the task map that the ledger file
// keeps), held in AppState::feature<GuardedNativeTaskStore>(); replaced as a
// whole only by the start-up load. Every reader takes it through
// native_task_store, so a poisoned lock is the same lock for all of them.
struct GuardedNativeTaskStore : util::Guarded<NativeTaskStore> {};

inline util::Guarded<NativeTaskStore>& native_task_store(AppState& state) {
    return state.feature<GuardedNativeTaskStore>();
}

// Depth limit of the ledger reader. It lies well above the page bridge's
// limit: a page value nested just under the bridge's limit sits a few levels
// deeper inside the ledger (task, calls, call, request), and a ledger that
// cannot be read back would fall back to -- and on the next save overwrite --
// the previous copy.
inline constexpr std::size_t kLedgerDepthLimit = 4 * json::kPageDepthLimit;

// ---- Builders -----------------------------------------------------------
ToolResult new_tool_result(const ToolCall& call);
ToolResult fail_tool_call(const ToolCall& call, std::string_view code, std::string_view message);

// ---- Text form ----------------------------------------------------------
std::string tool_call_to_json_text(const ToolCall& call);
std::string tool_result_to_json_text(const ToolResult& result);
void tool_call_to_json_text(std::string& out, const ToolCall& call);
void tool_result_to_json_text(std::string& out, const ToolResult& result);
std::string native_task_store_to_json_text(const NativeTaskStore& store);
// Appends to `out` (lets a caller reuse one buffer across saves).
void native_task_store_to_json_text(std::string& out, const NativeTaskStore& store);

// ---- Value form ---------------------------------------------------------
json::Value tool_call_to_json(const ToolCall& call);
json::Value tool_result_to_json(const ToolResult& result);
json::Value saved_call_to_json(const SavedCall& call);
json::Value task_to_json(const NativeTask& task);

// ---- Readers ------------------------------------------------------------
// Strict: an object with only the four keys, or an array of four. The error
// is the reading error's text (the command layer wraps it).
std::expected<ToolCall, std::string> tool_call_from_json(const json::Value& v);
// Lenient about unknown keys; null error/path/exitCode read as absent.
std::expected<ToolResult, std::string> tool_result_from_json(const json::Value& v);
// The whole ledger text. A key repeated inside a task, call, request or result
// object is an error; a repeated task id or callId keeps the later one. A
// status outside the seven, or a task or call filed under a key that is not
// its own id, is an error too: a map that admission and the lifecycle would
// misread is a damaged ledger. Reads straight into the records; a tool's
// output is kept as the text the file holds when that is already compact.
std::expected<NativeTaskStore, std::string> native_task_store_from_json_text(std::string_view text);
// The same on the bytes of a whole file: large outputs keep referring to them.
std::expected<NativeTaskStore, std::string> native_task_store_from_json_text(std::shared_ptr<const std::string> text);

// ---- Helpers ------------------------------------------------------------
// "pending", "running", "waiting_approval", "blocked", "completed",
// "cancelled" or "failed".
std::string_view status_text(TaskStatus status);
// The status a text names; nothing for any other text.
std::optional<TaskStatus> task_status_from_text(std::string_view text);
// Ended: blocked, completed, cancelled or failed.
bool is_terminal(TaskStatus status);
// 1 to 180 bytes of ASCII letters, digits, '-', ':' and '_'.
bool is_valid_id(std::string_view id);
// Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_unix_ms();
// True when the task is missing, ended, or the task map is unusable; with
// `refused_tool`, also once the user refused a call of that tool in the
// task. Takes the task-map lock: never call it with that lock held.
bool is_task_stopped(AppState& state, const std::string& taskId, std::string_view refused_tool = {});
bool is_task_stopped_via_state(App& app, const std::string& taskId);

}  // namespace varn::agent_runtime
