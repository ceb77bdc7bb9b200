#pragma once
// Installs the cloud bridge and the browser login into the page operations:
// cloud_request, cloud_multipart, browser_login and the two request checks.
// They use AppState::http_client and the build's service origin. The login
// opens its page through ops.open_external, looked up when a login runs, so
// `ops` must outlive the installed operations.
#include "commands/operations.hpp"

namespace varn::cloud {

void install_cloud(Operations& ops);

}  // namespace varn::cloud
