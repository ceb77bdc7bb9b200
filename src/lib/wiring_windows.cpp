#include "lib/wiring.hpp"

#include "agent_runtime/install.hpp"
#include "folder_access/install.hpp"
#include "shell_sessions/install.hpp"

#include <memory>
#include <utility>

namespace varn {

// The windowless Windows build: the agent runtime, folder grants and their
// files, and the shell tools. Windows, capture, the clipboard, the cloud
// bridge, the login, the WMS link and the application tools are not built
// here; their commands answer kNotAvailable and their tools the runtime's
// unavailable texts.
void install_all(Operations& ops, StartupSteps& steps) {
    auto services = std::make_shared<agent_runtime::ToolServices>();

    folder_access::install_folder_access(ops, steps);
    folder_access::install_folder_tools(*services);

    shell_sessions::install_shell_sessions(steps);
    shell_sessions::install_shell_tools(*services);

    agent_runtime::install_agent_runtime(ops, steps, std::move(services));
}

}  // namespace varn
