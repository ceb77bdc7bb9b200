#pragma once
// The agent tools, one row each, as the page commands are one row each. A
// feature adds its rows from its wiring file; the runtime reads, judges,
// admits, runs and records every call through its row, and names no tool.
//
// A tool that no row names does not exist for the runtime: its calls are
// answered INVALID_TOOL_CALL and never admitted, so a build without a
// feature cannot pretend to have its tools.
#include "agent_runtime/records.hpp"
#include "agent_runtime/verdict.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::agent_runtime {

// A call's input as its row read it (the tool's record), or nothing for a
// row that reads none.
using ToolInput = std::any;

// Why a call's input gave no record.
struct InputFault {
    std::string text;
    // The input is the tool's record but asks for what the tool never does
    // (a limit it goes past): the policy refuses it with `text`, and the
    // refusal is recorded, whatever the row says of inputs that do not read.
    bool refused = false;
};

// The call's input as its row read it, once per call: the record, or why
// there is none.
using ToolReading = std::expected<ToolInput, InputFault>;

template <typename Record>
const Record& input_as(const ToolInput& input) {
    return std::any_cast<const Record&>(input);
}

template <typename Record>
const Record& input_as(const ToolReading& reading) {
    return std::any_cast<const Record&>(*reading);
}

// What a row's rules are given for one call.
struct ToolContext {
    App& app;
    const ToolCall& call;
    const std::string& owner;
    // Read: a row whose unreadable input is malformed is never judged or run
    // on a failed reading; one whose unreadable input is refused
    // (Unreadable::refused) refuses with its text where its policy looks.
    const ToolReading& input;
    // A subagent's call of a tool that lets subagents act only on the
    // user's word (Subagent::delegated).
    bool delegated = false;
    // Set only for the policy that the executor asks right before the run,
    // and for that run: what the policy verified (an application's grant
    // with its program open and hashed, a command's or a session's working
    // folder with its links resolved), which the run then uses instead of
    // finding it again moments later on the same thread. Null at admission,
    // whose verdict may be followed by a long wait for the user.
    std::any* found = nullptr;
};

// What an input that does not read as the row's record is.
enum class Unreadable {
    // Answered INVALID_TOOL_CALL before admission; it binds nothing, so a
    // corrected call may follow under the same callId.
    malformed,
    // Refused by the policy with the reading's text, recorded as any refusal
    // is, at the point where the policy reads it (after the memories that
    // come first).
    refused,
};

// What a subagent (a callId beginning "sub-") may do with the tool.
enum class Subagent {
    refused,    // never
    as_agent,   // what the agent may
    delegated,  // only while no subagent call of the task was refused; the row asks the user
};

// What the runtime records of a run besides its success.
struct ToolOutcome {
    json::Value output;
    std::optional<std::string> path;
    std::optional<std::int32_t> exitCode;
    // The tool ran but did not succeed: its ToolError {code, message}.
    std::optional<json::Value> error;
};

// The folders and applications the page granted to the calling mini-app.
struct MiniappGrants {
    const std::vector<std::string>& folders;
    const std::vector<std::string>& applications;
};

// A tool that mini-apps may call.
struct MiniappRule {
    // Passes, or the refusal text; judged before the task and the ledger,
    // on the call's reading.
    std::function<Done(const ToolCall&, const ToolReading&, const MiniappGrants&, AppState&)> gate;
    // Narrows a successful answer to the mini-app's grants (the ledger keeps
    // the whole result); empty: the answer as recorded.
    std::function<void(ToolResult&, const MiniappGrants&)> narrow;
};

struct AgentTool {
    // Byte-exact. A name ending in ".*" judges every name of that family
    // that no row of its own names (it has no run: its calls are not tools).
    std::string name;
    // Reads the input into the tool's record, once per call, before the
    // call is admitted; the policy, the run and the mini-app gate take that
    // reading. Empty: the tool reads no input.
    std::function<ToolReading(const json::Value&)> read;
    Unreadable unreadable = Unreadable::malformed;
    Subagent subagent = Subagent::refused;
    // Entered without the task-map lock.
    std::function<Verdict(const ToolContext&)> policy;
    // Runs an admitted call on a worker thread; `approved` when the user
    // approved this very call. An error text becomes TOOL_FAILED.
    std::function<Result<ToolOutcome>(const ToolContext&, bool approved)> run;
    // The run holds its worker until what it started ends (a command
    // process, up to its time-out). Such runs take only some of the workers
    // (App::hold_worker_for_long), so every other call still finds one; a
    // call past them is refused at once (TOOL_FAILED, kTooManyCommands).
    bool holds_worker = false;
    // Unset: mini-apps may not call the tool.
    std::optional<MiniappRule> miniapp;
    // When the user refuses a call of the tool (under the task-map lock).
    std::function<void(AppState&, const std::string& owner, const std::string& taskId)> on_refused;
    // Named among the device's capabilities.
    bool capability = false;
};

// Work a feature keeps going for a task between its calls (shell sessions):
// a task is not complete while some runs, and its end stops it.
struct TaskWork {
    std::function<bool(AppState&, const std::string& owner, const std::string& taskId)> running;
    // Asks it to stop; never waits.
    std::function<void(AppState&, const std::string& owner, const std::string& taskId)> stop;
};

// Reads an input into a row's record with one of the strict readers: a
// function or function object that gives a Result of the record (its error
// text: not the tool's record) or an expected with an InputFault.
template <typename Reader>
std::function<ToolReading(const json::Value&)> reads(Reader reader) {
    return [reader = std::move(reader)](const json::Value& input) -> ToolReading {
        auto record = reader(input);
        if (!record) return std::unexpected(InputFault{std::move(record.error())});
        return ToolInput(std::move(*record));
    };
}

// Reads the input of a tool that takes none: exactly {} reads, anything else
// is `refusal` (a row with Unreadable::refused).
std::function<ToolReading(const json::Value&)> reads_empty_object(std::string refusal);

class ToolTable {
public:
    // A second row of one name is refused (std::logic_error), as the page
    // commands' table refuses one.
    void add(AgentTool tool);
    void add(TaskWork work);

    // The tool of that name (a row that runs), or null.
    const AgentTool* find(std::string_view name) const;
    // The row that judges calls of that name: its own, else its family's.
    const AgentTool* judge(std::string_view name) const;
    // The call's input as its row reads it.
    ToolReading read_input(const ToolCall& call) const;

    bool task_has_running_work(AppState& state, const std::string& owner, const std::string& taskId) const;
    void stop_task_work(AppState& state, const std::string& owner, const std::string& taskId) const;

    // The tools named among the device's capabilities, in the order added.
    std::vector<std::string> capabilities() const;
    const std::vector<AgentTool>& tools() const { return tools_; }

private:
    std::vector<AgentTool> tools_;
    std::vector<TaskWork> work_;
};

}  // namespace varn::agent_runtime
