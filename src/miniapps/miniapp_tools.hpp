#pragma once
// Tool calls of mini-apps: the tool row's mini-app gate (over the folders
// and applications the page granted to the mini-app, sent with every call
// and never stored), then exactly the steps of an agent tool call, then the
// row's narrowing of the answer.
#include "agent_runtime/records.hpp"
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"

#include <string>
#include <vector>

namespace varn::miniapps {

using agent_runtime::ToolCall;
using agent_runtime::ToolTable;

Result<JsonText> miniapp_execute_tool(const ToolCall& request, const std::string& owner,
                                      const std::vector<std::string>& folders,
                                      const std::vector<std::string>& applications, const WindowLabel& window, App& app,
                                      const ToolTable& tools);

}  // namespace varn::miniapps
