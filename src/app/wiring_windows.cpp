#include "app/wiring.hpp"

#include "agent_runtime/services.hpp"
#include "app/install/agent_runtime.hpp"
#include "app/install/folder_access.hpp"
#include "app/install/shell_sessions.hpp"
#include "app/install/wms.hpp"
#include "desktop/opener.hpp"

#include <memory>

namespace varn {

// The windowless Windows build: the agent runtime, folder grants and their
// files, application grants, the shell tools, the cloud bridge, the login
// (the browser through the shell) and the WMS link with its credential in
// Credential Manager. Windows, capture, the clipboard and the application
// tools are not built here; their tools answer the runtime's unavailable
// texts.
Wiring wire_features() {
    Wiring w;
    w.services = std::make_shared<agent_runtime::ToolServices>();
    w.wms = wms::default_wms_environment();
    w.open_limiter = std::make_shared<desktop::OpenLimiter>();
    // The start-up steps run in this order: the session registry, the task
    // ledger recovery, the folder grants.
    shell_sessions::install_shell_sessions(w.steps);
    shell_sessions::install_shell_tools(*w.services);
    wms::install_wms_tools(*w.services, w.wms);
    agent_runtime::install_agent_runtime(w.steps);
    folder_access::install_folder_access(w.steps);
    folder_access::install_folder_tools(*w.services);
    return w;
}

}  // namespace varn
