#pragma once
// The allow / ask / refuse decision for one tool call.
#include "agent_runtime/inputs.hpp"
#include "agent_runtime/records.hpp"
#include "agent_runtime/services.hpp"
#include "core/app.hpp"

#include <string>
#include <string_view>

namespace varn::agent_runtime {

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kAsk = "ask";

// A call made on behalf of a subagent: its callId begins with "sub-".
bool is_subagent_call(std::string_view callId);

// True unless the path's extension is one of the ordinary documents.
bool needs_open_confirmation(std::string_view path);
// False for an existing folder (links followed), else needs_open_confirmation.
bool open_target_needs_confirmation(const std::string& path);

// "allow", "ask" or a refusal text. Takes the task-map lock itself for the
// refusal memories, so it must be entered without it. `input` is
// read_tool_input's answer for the call; a reading error is the refusal text
// once the tool's turn to read it comes.
std::string evaluate_tool_policy(const ToolCall& call, const Read<ToolInput>& input, App& app, const std::string& owner,
                                 const ToolServices& services);
// The same, reading the call's input itself.
std::string evaluate_tool_policy(const ToolCall& call, App& app, const std::string& owner,
                                 const ToolServices& services);

}  // namespace varn::agent_runtime
