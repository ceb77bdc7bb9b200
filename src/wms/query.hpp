#pragma once
// The wms.query tool: one query in the WMS program per call, never submitted
// twice, its results proven to belong to it before they are handed over.
#include "agent_runtime/records.hpp"
#include "core/app.hpp"
#include "json/json.hpp"
#include "wms/credential_store.hpp"
#include "wms/link.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varn::wms {

// wms.query's input record.
struct Input {
    std::string mode;
    std::vector<std::string> numbers;
    std::uint32_t startSequence = 1;
    std::string prefix;
};

// Reads the record strictly (only its keys, or an array in declaration
// order); the reading error's text, the content not judged.
Result<Input> wms_input_from_json(const json::Value& v);

// Reads the input (from a copy) and judges its content: "WMS 查询参数无效",
// the limits text, or "查询单号不能重复".
Result<Input> parse_wms_query_input(const json::Value& input);

// True when the task has ended, is not in the map, or the map is unusable.
bool is_task_finished(AppState& state, const std::string& task_id);

// Nothing when the results reply belongs to this query, else the reason.
std::optional<std::string> check_wms_result(const Input& input, const json::Value& status, const json::Value& results);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct QueryOptions {
    LinkOptions link;
    // The monotonic clock the 180 s limit is measured with, and the pause
    // between status requests; both replaced by tests.
    SteadyClock now = [] { return std::chrono::steady_clock::now(); };
    Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// The query flow with its task check injected; blocks until the query ends.
// At most one runs in the process: a second call meanwhile is refused at once.
Result<json::Value> run_wms_query(CredentialStore& store, const std::string& owner, const json::Value& input,
                                  const std::function<bool()>& task_finished, const QueryOptions& options = {});

// The same on an input already read and judged (parse_wms_query_input).
Result<json::Value> run_wms_query(CredentialStore& store, const std::string& owner, const Input& input,
                                  const std::function<bool()>& task_finished, const QueryOptions& options = {});

// The tool as the executor calls it, on the input as its row read it: the
// call's task is watched in `state`.
Result<json::Value> run_wms_query_tool(CredentialStore& store, const std::string& owner, const Input& input,
                                       AppState& state, const agent_runtime::ToolCall& call,
                                       const QueryOptions& options = {});

}  // namespace varn::wms
