#pragma once
// The tool-call, tool-result and native-task records, and the task map.
#include "json/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace varn::agent_runtime {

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
    json::Value output;                  // null when there is none
    std::optional<json::Value> error;    // a ToolError object {code, message} when a builder made it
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

struct NativeTask {
    std::string id;
    std::string goal;
    std::string owner;
    std::string status;
    std::optional<std::string> currentStep;
    std::map<std::string, SavedCall> calls;  // by callId, byte order
    std::optional<json::Value> result;
    std::uint64_t updatedAt = 0;
};

// Task id -> task, in byte order of the ids.
using NativeTaskStore = std::map<std::string, NativeTask>;

}  // namespace varn::agent_runtime
