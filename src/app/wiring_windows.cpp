#include "app/wiring.hpp"

#include "agent_runtime/services.hpp"
#include "app/install/agent_runtime.hpp"
#include "app/install/folder_access.hpp"
#include "app/install/shell_sessions.hpp"

#include <memory>

namespace varn {

// The windowless Windows build: the agent runtime, folder grants and their
// files, application grants and the shell tools. Windows, capture, the
// clipboard, the cloud bridge, the login, the WMS link and the application
// tools are not built here; their tools answer the runtime's unavailable
// texts.
Wiring wire_features() {
    Wiring w;
    w.services = std::make_shared<agent_runtime::ToolServices>();
    folder_access::install_folder_access(w.steps);
    folder_access::install_folder_tools(*w.services);
    shell_sessions::install_shell_sessions(w.steps);
    shell_sessions::install_shell_tools(*w.services);
    agent_runtime::install_agent_runtime(w.steps);
    return w;
}

}  // namespace varn
