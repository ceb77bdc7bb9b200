#pragma once
// Tool calls of mini-apps: the tool row's mini-app gate (over the folders
// and applications the page granted to the mini-app, sent with every call
// and never stored), then exactly the steps of an agent tool call.
#include "agent_runtime/records.hpp"
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"

#include <string>
#include <vector>

namespace varn::miniapps {

using agent_runtime::ToolCall;
using agent_runtime::ToolResult;
using agent_runtime::ToolTable;

// The gates the tools' rows build theirs from. The file tools: the input's
// text "path", inside one of the mini-app's folders.
Result<std::string> path_in_miniapp_folders(const json::Value& input, const std::vector<std::string>& folders);
// The application tools: the input's text "appId", one of the mini-app's.
Done app_granted_to_miniapp(const json::Value& input, const std::vector<std::string>& applications);

// The path (or, for a new file, its existing parent) must lie inside one of
// the roots, compared component by component after canonicalisation.
Done ensure_path_in_granted_roots(const std::string& path, const std::vector<std::string>& roots);

// Narrows a successful app.list answer to the mini-app's applications.
void filter_app_list_output(ToolResult& result, const std::vector<std::string>& applications);
void retain_by_id(json::Value& array, const std::vector<std::string>& applications);
void retain_by_app_id(json::Value& array, const std::vector<std::string>& applications);

Result<JsonText> miniapp_execute_tool(const ToolCall& request, const std::string& owner,
                                      const std::vector<std::string>& folders,
                                      const std::vector<std::string>& applications, const WindowLabel& window, App& app,
                                      const ToolTable& tools);

}  // namespace varn::miniapps
