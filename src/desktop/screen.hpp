#pragma once
// What the capture overlay needs of the screen, read from the X server
// (screen_linux.cpp): the primary monitor, the pointer, the top-level windows
// front to back, and a PNG of the primary monitor. Every free function opens
// its own connection, so any thread may call.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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

// A screenshot of the primary monitor made ready ahead, as the capture
// overlay takes it during the pause its start keeps anyway: shared memory
// for the screen's pixels, attached to the X server, its pages touched by
// both. Where the first touch of a page is dear, touching the screen's size
// of fresh memory costs more than the copy itself. Where the server shares
// no memory (a remote display) or anything fails, the screenshot is
// capture_primary_png's. The memory goes with the screenshot taken.
class ScreenshotAhead {
public:
    ScreenshotAhead();
    ~ScreenshotAhead();
    ScreenshotAhead(const ScreenshotAhead&) = delete;
    ScreenshotAhead& operator=(const ScreenshotAhead&) = delete;
    // Any thread; a second prepare replaces the first.
    void prepare();
    std::expected<std::string, std::string> primary_png();

private:
    struct State;
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

// The window that has the input focus according to the window manager.
std::optional<std::uint32_t> active_window();
// Asks the window manager to activate the window; the outcome is not checked.
void activate_window(std::uint32_t id);

}  // namespace varn::desktop
