/*
 * Holds the runtime's tool rows and its task-work hooks. find gives only rows that can run, and
 * judge also matches a family row by name prefix. read_input reads a call's input through the row
 * that judge picks. The work hooks are asked whether a task still has work running and are told to
 * stop it. capabilities names the runnable rows that carry a capability.
 */
#include "agent_runtime/tool_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace varn::agent_runtime {

namespace {

// A family row's name ends in ".*", e.g. "app.*".
bool is_family(std::string_view name) { return name.ends_with(".*"); }

}  // namespace

// Reader for a tool that takes no input: anything other than an empty object is refused with the
// given text.
std::function<ToolReading(const json::Value&)> reads_empty_object(std::string refusal) {
    return [refusal = std::move(refusal)](const json::Value& input) -> ToolReading {
        if (!json::equal(input, json::Value::object())) return std::unexpected(InputFault{refusal});
        return ToolInput{};
    };
}

void ToolTable::add(AgentTool tool) {
    // Two rows of one name would leave the runtime judging a call by one and
    // the reader of the other: a wiring mistake, found at start.
    if (std::ranges::find(tools_, tool.name, &AgentTool::name) != tools_.end())
        throw std::logic_error("tool table: `" + tool.name + "` has two rows");
    tools_.push_back(std::move(tool));
}

void ToolTable::add(TaskWork work) { work_.push_back(std::move(work)); }

const AgentTool* ToolTable::find(std::string_view name) const {
    for (const AgentTool& tool : tools_)
        if (tool.name == name && tool.run) return &tool;
    return nullptr;
}

// An exact name returns at once, run or not; otherwise the last family row whose name without "*"
// prefixes it, e.g. "app.*" matches "app.act" through "app.".
const AgentTool* ToolTable::judge(std::string_view name) const {
    const AgentTool* family = nullptr;
    for (const AgentTool& tool : tools_) {
        if (tool.name == name) return &tool;
        if (is_family(tool.name) && name.starts_with(std::string_view(tool.name).substr(0, tool.name.size() - 1)))
            family = &tool;
    }
    return family;
}

ToolReading ToolTable::read_input(const ToolCall& call) const {
    const AgentTool* tool = judge(call.name);
    // With no row or no reader the input reads as an empty ToolInput, never as a fault.
    if (!tool || !tool->read) return ToolInput{};
    return tool->read(call.input);
}

bool ToolTable::task_has_running_work(AppState& state, const std::string& owner, const std::string& taskId) const {
    // A hook without `running` never counts as running.
    return std::ranges::any_of(work_, [&](const TaskWork& w) { return w.running && w.running(state, owner, taskId); });
}

void ToolTable::stop_task_work(AppState& state, const std::string& owner, const std::string& taskId) const {
    for (const TaskWork& w : work_)
        if (w.stop) w.stop(state, owner, taskId);
}

std::vector<std::string> ToolTable::capabilities() const {
    std::vector<std::string> names;
    // Names come out in the order the rows were added.
    for (const AgentTool& tool : tools_)
        if (tool.capability && tool.run) names.push_back(tool.name);
    return names;
}

}  // namespace varn::agent_runtime
