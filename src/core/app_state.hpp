#pragma once
// The managed application state: one per process, created empty at start-up.
// Each collection sits behind its own lock (see util::Guarded for why a lock
// can report the collection unusable).
#include "agent_runtime/records.hpp"
#include "util/guarded.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varn {

namespace net { class HttpClient; }
namespace shell_sessions { struct ShellSessionRegistry; }
namespace applications { struct ObservationStore; }

struct AppState {
    // The shared HTTP client for the service links; built once at start-up.
    std::shared_ptr<net::HttpClient> http_client;
    // Canonical paths of the folders the user granted, in grant order.
    util::Guarded<std::vector<std::string>> granted_folders;
    // The native task map; replaced as a whole only by the start-up load.
    util::Guarded<agent_runtime::NativeTaskStore> tasks;
    // Shell sessions; owned by the shell_sessions module.
    std::shared_ptr<shell_sessions::ShellSessionRegistry> shell_sessions;
    // Window observations of application inspections; owned by the applications module.
    std::shared_ptr<applications::ObservationStore> observations;
    // Serialises rewrites of the per-owner application grant files.
    std::mutex app_grant_lock;
};

}  // namespace varn
