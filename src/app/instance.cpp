/*
 * Keeps one instance per data directory with a lock file and a wake channel whose name comes from
 * the canonical directory path. acquire_single_instance opens the channel before it tries the
 * lock, so a start that loses the lock can signal the holder through it. The winner keeps both in
 * an InstanceGuard. A watcher thread polls the guard's wake source and brings "main" forward when
 * a wake-up is pending.
 */
#include "app/instance.hpp"

#include "platform/linux/instance/single_instance.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

#include <system_error>

namespace varn {
namespace {

// Adapts the platform's wake channel to WakeSource and owns it, so the channel lives as long as
// the guard's shared pointer.
class FifoWake final : public WakeSource {
public:
    explicit FifoWake(std::unique_ptr<platform::WakeChannel> channel) : channel_(std::move(channel)) {}
    bool take() override { return channel_->take(); }

private:
    std::unique_ptr<platform::WakeChannel> channel_;
};

// Turns the error code's numeric value into the system's text.
std::string error_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

}  // namespace

InstanceGuard::~InstanceGuard() = default;

std::string wake_event_name(std::string_view canonical_dir) {
    std::string text = util::utf8_lossy(canonical_dir);
    // The name is the prefix followed by the SHA-256 hex of the path, so the same canonical
    // directory always gives the same channel.
    return std::string(kWakeChannelPrefix) + util::sha256_hex(text);
}

Result<InstanceOutcome> acquire_single_instance(const std::filesystem::path& dir) {
    std::error_code ec;
    // Creation comes first because std::filesystem::canonical fails on a path that does not exist.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(error_text(ec));
    auto canonical = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(error_text(ec));

    // Both the first instance and a second start open the same channel path.
    auto channel_path = platform::runtime_directory(canonical) / wake_event_name(canonical.string());
    auto channel = platform::WakeChannel::open(channel_path);
    if (!channel) return std::unexpected(channel.error());

    auto lock = platform::try_lock_file(canonical / kInstanceLockFileName);
    if (!lock) return std::unexpected(lock.error());
    // A lock result that holds no lock means another instance has it. That instance is signalled,
    // and a failed signal is returned as an error rather than as AlreadyRunning.
    if (!*lock) {
        if (auto sent = (*channel)->signal(); !sent) return std::unexpected(sent.error());
        return InstanceOutcome{AlreadyRunning{}};
    }
    auto guard = std::make_shared<InstanceGuard>();
    guard->lock_file = std::move(*lock);
    guard->wake_event = std::make_shared<FifoWake>(std::move(*channel));
    return InstanceOutcome{std::move(guard)};
}

bool activation_watcher_tick(Windows& windows, WakeSource& wake) {
    if (!windows.exists("main")) return false;
    if (!wake.take()) return false;
    (void)windows.unminimize("main");
    (void)windows.show("main");
    (void)windows.set_focus("main");
    return true;
}

std::jthread start_activation_watcher(App& app, std::shared_ptr<InstanceGuard> guard) {
    // The thread holds its own copy of the guard, which keeps the wake source alive. It holds app
    // by reference.
    return std::jthread([&app, guard = std::move(guard)](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(kActivationInterval);
            // The sleep comes first and the token is checked again after it, so a stop requested
            // during the sleep skips the tick. A stop can therefore take up to one interval to
            // take effect.
            if (stop.stop_requested()) break;
            activation_watcher_tick(app.windows(), *guard->wake_event);
        }
    });
}

}  // namespace varn
