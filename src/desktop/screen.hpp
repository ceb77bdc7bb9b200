#pragma once
// What the capture overlay needs of the screen, read from the X server
// (screen_linux.cpp): the primary monitor, the pointer, the top-level windows
// front to back, and a PNG of the primary monitor. Every call opens its own connection, so any
// thread may call.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace varn::desktop {

struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct TopLevelWindow {
    std::uint32_t id = 0;
    std::string title;  // UTF-8 (a legacy WM_NAME is read as Latin-1)
    Rect frame;         // root coordinates, frame included
    bool viewable = false;
    bool iconic = false;
};

struct ScreenScan {
    Rect primary;                          // root coordinates of the primary monitor
    std::optional<std::int32_t> cursor_x;  // root coordinates; none when the pointer cannot be read
    std::optional<std::int32_t> cursor_y;
    std::vector<TopLevelWindow> windows;  // front to back
};

// The window-list failure text is the caller's; this gives a technical reason.
std::expected<ScreenScan, std::string> scan_screen();

// The primary monitor as PNG bytes.
std::expected<std::string, std::string> capture_primary_png();

// The window that has the input focus according to the window manager.
std::optional<std::uint32_t> active_window();
// Asks the window manager to activate the window; the outcome is not checked.
void activate_window(std::uint32_t id);

}  // namespace varn::desktop
