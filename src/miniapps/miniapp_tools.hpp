#pragma once
// Tool calls of mini-apps: the mini-app's own gate (the folders and
// applications the page granted to it, sent with every call and never
// stored), then exactly the steps of an agent tool call.
#include "agent_runtime/records.hpp"
#include "agent_runtime/services.hpp"
#include "core/app.hpp"

#include <string>
#include <vector>

namespace varn::miniapps {

using agent_runtime::ToolCall;
using agent_runtime::ToolResult;
using agent_runtime::ToolServices;

// Passes, or gives the gate's refusal text. Reads only the call's name and input.
Done check_miniapp_grants(const ToolCall& request, const std::vector<std::string>& folders,
                          const std::vector<std::string>& applications, AppState& state, const ToolServices& services);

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
                                      const ToolServices& services);

}  // namespace varn::miniapps
