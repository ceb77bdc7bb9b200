#pragma once
// Every text the configuration module shows, and its fixed numbers.
#include <string>
#include <string_view>

namespace varn::config {

// Start-up ends with this line on standard error, and this exit code, when
// the built-in application description cannot be built.
inline constexpr std::string_view kConfigurationFailedMessage =
    "the generated application context panicked during creation";
inline constexpr int kConfigurationFailedExitCode = 101;

// The refusal of a page call that the access table does not admit.
inline std::string access_refused_text(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

// Framework operations that this client admits but does not carry out.
inline std::string operation_not_supported_text(std::string_view key) {
    return "framework operation " + std::string(key) + " is not supported on this platform";
}
// Reading an image from any path would let a page read local files outside
// the folders the user granted.
inline constexpr std::string_view kImageFromPathDisabled =
    "plugin:image|from_path is disabled: pages read local files only inside granted folders";
// A page must not choose where the desktop writes files.
inline constexpr std::string_view kTraySetTempDirDisabled =
    "plugin:tray|set_temp_dir_path is disabled: pages cannot choose where the desktop writes files";
// Event operations are answered by the page event bus, not here.
inline std::string operation_served_by_event_bus_text(std::string_view key) {
    return "framework operation " + std::string(key) + " is served by the page event bus";
}

// The context a call from one of the built-in pages carries.
inline constexpr std::string_view kLocalContext = "local";

// Limits.
// Permission sets may refer to other sets; deeper nesting than this is a
// cycle in the description.
inline constexpr int kMaxPermissionNesting = 8;

}  // namespace varn::config
