#pragma once
// The application tests' app and files.
#include "agent_runtime/policy.hpp"
#include "agent_runtime/tool_table.hpp"
#include "applications/agent_tools.hpp"
#include "applications/policy.hpp"
#ifndef _WIN32
#include "applications/tools.hpp"
#endif
#include "support/files.hpp"
#include "support/test_app.hpp"
#include "support/verdict_text.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varn::applications::testing {

// The application tests' app: a temporary data directory, and dialogs that
// answer from their script on another thread, as the main loop would.
class TestApp final : public varn::testing::TestApp {
public:
    explicit TestApp(std::filesystem::path dir) : varn::testing::TestApp(std::move(dir)) {
        dialogs_.answer_from_another_thread = true;
    }
};

using varn::testing::read_file;
using varn::testing::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A copy of an existing executable under a new name.
inline std::filesystem::path copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

// The tool an agent call of that name runs (the four tools' own names).
inline AppTool app_tool(std::string_view name) {
    if (name == "app.list") return AppTool::list;
    if (name == "app.launch") return AppTool::launch;
    if (name == "app.act") return AppTool::act;
    return AppTool::inspect;
}

#ifndef _WIN32
// run_app_tool as a call without the executor's check reaches it: the input
// read as the tool's row reads it (its reading error is the answer), then
// the policy asked by the tool itself.
inline Result<json::Value> run_app_tool_on(App& app, const std::string& owner, const std::string& task, AppTool tool,
                                           const json::Value& input, const controlled_process::StopCheck& is_stopped,
                                           const AutomationRunner& runner = run_app_automation_script) {
    auto read = read_app_tool_input(tool, input);
    if (!read) return std::unexpected(read.error());
    return run_app_tool(app, owner, task, tool, *read, nullptr, is_stopped, runner);
}
#endif

// An agent call's policy as the runtime reaches it, through the tools' rows
// over app_tool_policy: every name of the family, the unknown ones too.
inline std::string judge_app_tool(App& app, const std::string& owner, const std::string& task, const std::string& tool,
                                  const json::Value& input) {
    agent_runtime::ToolTable tools;
    add_application_tools(tools, AppToolOps{.policy = app_tool_policy, .run = {}});
    const agent_runtime::ToolCall call{task, "c", tool, input};
    return varn::testing::verdict_text(
        agent_runtime::evaluate_tool_policy(call, tools.read_input(call), app, owner, tools));
}

}  // namespace varn::applications::testing
