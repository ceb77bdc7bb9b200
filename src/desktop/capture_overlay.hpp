#pragma once
// The capture overlay: the full-screen "capture" window that shows a frozen
// screenshot with the window regions, and the way back to the window that had
// the focus before it.
#include "core/app.hpp"
#include "desktop/capture_layout.hpp"
#include "desktop/screen.hpp"

#include <atomic>
#include <chrono>
#include <functional>

namespace varn::desktop {

inline constexpr const char* kCaptureWindowMissing = "找不到截图窗口";
inline constexpr const char* kZorletWindowMissing = "找不到 Zorlet 窗口";
// A second start while one is still opening the overlay.
inline constexpr const char* kCaptureAlreadyStarting = "截图窗口正在打开，请稍候";
// The overlay's page did not come to listen for the screenshot in time (or
// could not be waited for); the overlay stays hidden rather than empty.
inline constexpr const char* kCapturePageNotReady = "截图窗口尚未就绪，请稍后再试";
inline constexpr const char* kLayoutTaskFailed = "窗口识别任务失败：";
inline constexpr const char* kPreScanFailedLine = "VARN capture native pre-scan failed: ";

inline constexpr int kPreScanPauseMs = 80;
// How long a start waits for the overlay's page to listen for the screenshot:
// right after start-up the page may not have loaded yet.
inline constexpr std::chrono::milliseconds kOverlayPageWait{10000};
inline constexpr const char* kCaptureImageEvent = "varn-capture-image";

// What the overlay needs of the screen; the X11 scan and screenshot by default.
struct CaptureScreen {
    std::function<Result<CaptureLayout>()> scan = scan_capture_layout;
    std::function<Result<std::string>()> screenshot = capture_screen_png;
    std::function<std::optional<std::uint32_t>()> foreground = active_window;
    std::function<void(std::uint32_t)> activate = activate_window;
};

class CaptureOverlay {
public:
    explicit CaptureOverlay(CaptureScreen screen = {}) : screen_(std::move(screen)) {}

    Done start(App& app);
    Done complete(App& app, const std::string& data_url);
    Done cancel(App& app);
    // Runs the scan (on the calling worker thread); the layout as record text.
    Result<std::string> layout();

private:
    // Hides the overlay and gives the focus back; the answer of a show_zorlet.
    Done finish(App& app, bool return_to_zorlet);

    CaptureScreen screen_;
    std::atomic<bool> starting_{false};
    std::atomic<bool> return_to_zorlet_{false};
    // 0 means none; X window ids are never 0.
    std::atomic<std::uint32_t> previous_foreground_{0};
};

// Show and focus "zorlet" where it was (what show_zorlet does).
Done show_zorlet_window(App& app);

}  // namespace varn::desktop
