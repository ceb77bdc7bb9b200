/*
 * Builds the Linux wiring. It first makes the shared objects: the tool services, the WMS
 * environment, the capture overlay and the open limiter. Each feature then installs its tools into
 * the services and its start-up steps into w.steps.
 */
#include "app/wiring.hpp"

#include "agent_runtime/services.hpp"
#include "app/install/agent_runtime.hpp"
#include "app/install/applications.hpp"
#include "app/install/capture.hpp"
#include "app/install/folder_access.hpp"
#include "app/install/shell_sessions.hpp"
#include "app/install/wms.hpp"
#include "desktop/capture_overlay.hpp"
#include "desktop/opener.hpp"

#include <memory>

namespace varn {

Wiring wire_features() {
    Wiring w;
    w.services = std::make_shared<agent_runtime::ToolServices>();
    w.wms = wms::default_wms_environment();
    w.capture = std::make_shared<desktop::CaptureOverlay>();
    w.open_limiter = std::make_shared<desktop::OpenLimiter>();

    // The start-up steps run in this order: the session registry, the
    // observation store, the task ledger recovery, the folder grants.
    desktop::install_capture_tools(*w.services);
    // The install calls that take w.steps add to its lists, so the order of these calls is the
    // order the steps run.
    shell_sessions::install_shell_sessions(w.steps);
    shell_sessions::install_shell_tools(*w.services);
    applications::install_applications(w.steps);
    applications::install_application_tools(*w.services);
    // The WMS tools get the same environment handle that w.wms keeps, so the command and the tool
    // share it.
    wms::install_wms_tools(*w.services, w.wms);
    agent_runtime::install_agent_runtime(w.steps);
    folder_access::install_folder_access(w.steps);
    folder_access::install_folder_tools(*w.services);
    return w;
}

}  // namespace varn
