#pragma once
// What happens once the window system is up: the data directory, the single
// instance, the start-up state, the "main" and "zorlet" windows with their
// injected script and navigation filter, the shortcuts; plus what closing a
// window means.
#include "app/capture_controls.hpp"
#include "core/app.hpp"

#include <string>
#include <string_view>

namespace varn {

inline constexpr std::string_view kWorkspaceWindowMissing = "Workspace window configuration missing";
inline constexpr std::string_view kSetupFailedPrefix = "Failed to setup app: ";
inline constexpr std::string_view kDataDirName = "app.varn.desktop";

// The navigation filter of "main" and "zorlet": https, and the host equal to
// the service host (port, user, path, query and fragment not looked at).
bool is_service_url(std::string_view url, std::string_view service_host);
// Against the process's service origin.
bool is_service_url(std::string_view url);

// The page-injection script of a window: the frame, the desktop stylesheet as
// a JSON string, the native bridge and the window's page script.
std::string build_bridge_script(bool is_zorlet);

// The stylesheet as one JSON string literal: quote and backslash escaped,
// control characters as \b \t \n \f \r or \u00xx, everything else as is.
std::string encode_json_string(std::string_view text);

// The pieces the assembly joins; exposed for the assembly's own tests.
struct BridgeScriptParts {
    std::string_view head, css, bridge, page_script, tail;
};
std::string assemble_bridge_script(const BridgeScriptParts& parts);

// The texts built into the program from scripts/ (generated at build time).
namespace embedded {
// The frame with the process's service origin in its origin check.
std::string_view frame_head();
// As built in, the origin still a placeholder.
std::string_view frame_head_template();
std::string_view frame_tail();
std::string_view desktop_css();
// The native bridge with its computer-access card.
std::string_view bridge_js();
std::string_view worker_js();
std::string_view zorlet_js();
}  // namespace embedded

// A close request of the window `label`: true when the close is stopped.
// "zorlet" hides, "main" ends the process with code 0, "capture" never
// closes (its close request cancels a running capture instead).
bool on_window_close_requested(App& app, const CaptureControls& capture, const std::string& label);

}  // namespace varn
