#pragma once
// The two system-wide shortcuts: Ctrl+Shift+Space shows or hides the Zorlet
// panel, Alt+Q takes a screenshot (into Zorlet when it has the focus,
// through the capture overlay otherwise).
#include "app/capture_controls.hpp"
#include "core/app.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace varn {

inline constexpr std::string_view kToggleZorletShortcut = "ctrl+shift+space";
inline constexpr std::string_view kCaptureShortcut = "alt+q";
inline constexpr std::string_view kShortcutsUnavailablePrefix = "VARN global shortcuts unavailable: ";
inline constexpr std::string_view kGlobalCaptureFailedPrefix = "VARN global capture failed: ";
inline constexpr std::string_view kShortcutLogName = "startup-shortcuts.log";
inline constexpr std::string_view kGlobalCaptureRequestEvent = "varn-global-capture-request";

enum ShortcutModifier : unsigned {
    kModCtrl = 1u << 0,
    kModShift = 1u << 1,
    kModAlt = 1u << 2,
    kModSuper = 1u << 3,
};

struct Shortcut {
    unsigned modifiers = 0;
    std::string key;  // lower case: "space", "q", "f5"
    bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { pressed, released };

// "ctrl+shift+space" and the like; the error names what does not parse.
Result<Shortcut> parse_shortcut(std::string_view text);
// The shortcut list in registration order.
Result<std::vector<Shortcut>> parse_shortcuts(const std::vector<std::string_view>& texts);

// The shortcut handler; runs on the main thread.
void handle_global_shortcut(App& app, const CaptureControls& controls, const Shortcut& shortcut, ShortcutState state);

// A registration that failed: the line on standard error and the error text,
// alone, in the start-up shortcut log of the data directory (failures of the
// log ignored).
void report_shortcut_registration_failure(App& app, const std::string& error);

}  // namespace varn
