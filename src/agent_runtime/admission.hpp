#pragma once
// Admission: records one tool call in its task and decides, from the record
// and the policy's outcome, whether it is answered now, parked for the user's
// approval, or may run.
#include "agent_runtime/records.hpp"
#include "agent_runtime/verdict.hpp"

#include <string>
#include <variant>

namespace varn::agent_runtime {

// The call may run; `approved` when the user's recorded decision let it.
struct GoAhead {
    bool approved = false;
};
// An error text for the command to return (no result).
struct AdmissionError {
    std::string message;
};
// The call waits for the user's approval; `answer` is its APPROVAL_REQUIRED
// result, with the approval request as its metadata (never stored).
struct Parked {
    ToolResult answer;
};

// An error, an answer to return at once (stored in the task when it ends the
// call), a call parked for the user, or a go-ahead.
using Admission = std::variant<AdmissionError, ToolResult, Parked, GoAhead>;

// Whether `call` is the request recorded under its callId: ids and name byte
// for byte, input by kind-aware JSON equality (1 and 1.0 differ).
bool is_same_request(const ToolCall& recorded, const ToolCall& call);

// The caller holds the task-map lock and saves after an answer or a go-ahead.
Admission admit_tool_call(NativeTask& task, const ToolCall& call, const std::string& owner, Verdict verdict);

}  // namespace varn::agent_runtime
