#pragma once
// Wires the WMS link into the program: the environment that the
// `wms_connection` command shares with the wms.query tool, and the tool's row.
#include "agent_runtime/tool_table.hpp"
#include "wms/environment.hpp"

#include <memory>

namespace varn::wms {

// The desktop's: the Secret Service store (Credential Manager on Windows) and
// the program at 127.0.0.1:17254.
std::shared_ptr<WmsEnvironment> default_wms_environment();

// The wms.query row over the link and store of `env`.
void wire_wms_tool(agent_runtime::ToolTable& tools, std::shared_ptr<WmsEnvironment> env = default_wms_environment());

}  // namespace varn::wms
