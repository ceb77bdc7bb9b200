#include "app/wiring.hpp"

#include "app/install/agent_runtime.hpp"
#include "app/install/applications.hpp"
#include "app/install/capture.hpp"
#include "app/install/clipboard.hpp"
#include "app/install/cloud.hpp"
#include "app/install/desktop.hpp"
#include "app/install/folder_access.hpp"
#include "app/install/shell_sessions.hpp"
#include "app/install/wms.hpp"
#include "app/window_commands.hpp"

#include <memory>
#include <utility>

namespace varn {

void install_all(Operations& ops, StartupSteps& steps) {
    // The tools and guards the agent runtime dispatches to, filled by each
    // module before the runtime takes them.
    auto services = std::make_shared<agent_runtime::ToolServices>();

    install_window_commands(ops);
    desktop::install_open_external(ops);
    desktop::install_capture(ops);
    desktop::install_capture_tools(*services);
    desktop::install_preview(ops);
    clipboard::install_clipboard(ops);

    folder_access::install_folder_access(ops, steps);
    folder_access::install_folder_tools(*services);

    shell_sessions::install_shell_sessions(steps);
    shell_sessions::install_shell_tools(*services);

    applications::install_applications(ops, steps);
    applications::install_application_tools(*services);

    cloud::install_cloud(ops);

    auto wms_env = wms::default_wms_environment();
    wms::install_wms(ops, wms_env);
    wms::install_wms_tools(*services, wms_env);

    agent_runtime::install_agent_runtime(ops, steps, std::move(services));
}

}  // namespace varn
