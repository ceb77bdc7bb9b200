#pragma once
// One running instance per application data directory, and the wake-up
// through which a second start brings the first one's "main" window forward.
#include "core/app.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace varn {

namespace platform {
class LockFile;
class WakeChannel;
}  // namespace platform

inline constexpr std::string_view kInstanceLockFileName = "desktop-instance.lock";
inline constexpr std::string_view kWakeChannelPrefix = "VARN.Desktop.Wake.";
inline constexpr std::chrono::milliseconds kActivationInterval{200};
// The line a second start writes to standard error before it exits with 0:
// without it, a start that opens no window looks like one that failed.
inline constexpr std::string_view kWokeRunningInstance =
    "VARN is already running with this data directory; it was asked to bring its window forward: ";

// Something the watcher can take a pending wake-up from.
class WakeSource {
public:
    virtual ~WakeSource() = default;
    // True when a wake-up was pending; consumes every pending one.
    virtual bool take() = 0;
};

// The lock file and the wake channel of the running instance, shared by the
// application and the watcher for the whole run.
struct InstanceGuard {
    std::unique_ptr<platform::LockFile> lock_file;
    std::shared_ptr<WakeSource> wake_event;
    ~InstanceGuard();
};

struct AlreadyRunning {};

using InstanceOutcome = std::variant<std::shared_ptr<InstanceGuard>, AlreadyRunning>;

// The wake channel's name for a data directory: the prefix and the SHA-256
// hex of the canonical path. Linux paths are case-sensitive, so the path is
// not case-folded; links resolve first, so every way of naming the
// directory gives the same name.
std::string wake_event_name(std::string_view canonical_dir);

// Creates the directory, then takes the lock or (when another instance holds
// it) wakes that instance. The error text is the system's.
Result<InstanceOutcome> acquire_single_instance(const std::filesystem::path& dir);

// One look of the watcher: when "main" exists and a wake-up is pending,
// unminimize, show and focus it (failures ignored). A wake-up that comes
// before "main" exists stays pending. True when it acted.
bool activation_watcher_tick(Windows& windows, WakeSource& wake);

// Looks every kActivationInterval until the token stops it.
std::jthread start_activation_watcher(App& app, std::shared_ptr<InstanceGuard> guard);

}  // namespace varn
