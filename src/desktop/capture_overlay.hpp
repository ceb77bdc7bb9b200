#pragma once
// The capture overlay: the full-screen "capture" window that shows a frozen
// screenshot with the window regions, and the way back to the window that had
// the focus before it.
#include "core/app.hpp"
#include "desktop/capture_layout.hpp"
#include "desktop/screen.hpp"
#include "desktop/texts.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace varn::desktop {

inline constexpr int kPreScanPauseMs = 80;
// How long a start waits for the overlay's page to listen for the screenshot:
// right after start-up the page may not have loaded yet.
inline constexpr std::chrono::milliseconds kOverlayPageWait{10000};
// From the picture sent to its page until the page has taken it and drawn
// the overlay with it: a page slower than that fails the capture with its
// text, and the overlay goes without having shown anything but the screen.
inline constexpr std::chrono::milliseconds kOverlayDrawWait{5000};
// After the user sends the overlay away, how long a page may not bring it
// back; the user's own Alt+Q always may.
inline constexpr std::chrono::seconds kPageStartPause{5};
// The user's Alt+Q with Zorlet in front goes to Zorlet's page, which starts
// the capture itself: how long that start counts as the user's own.
inline constexpr std::chrono::seconds kRelayedStartWait{5};
inline constexpr const char* kCaptureImageEvent = "varn-capture-image";

// What the overlay needs of the screen; the X11 scan and screenshot by default.
struct CaptureScreen {
    // The screenshot, made ready ahead through one ScreenshotAhead.
    CaptureScreen();
    std::function<Result<CaptureLayout>()> scan = scan_capture_layout;
    std::function<Result<std::string>()> screenshot;
    // Readies the next screenshot while the start pauses; may be empty.
    std::function<void()> prepare_screenshot;
    std::function<std::optional<std::uint32_t>()> foreground = active_window;
    std::function<void(std::uint32_t)> activate = activate_window;
};

// Who asks: the user (the shortcut, Esc, closing the overlay, the overlay's
// own page) or a page of the service.
enum class CaptureBy { user, page };

// One capture at a time, from its start until it is completed or cancelled:
// a start while one is being opened or shown is refused, and a cancel or
// complete that comes while a start still reads the screen ends that start
// before it shows anything.
class CaptureOverlay {
public:
    explicit CaptureOverlay(CaptureScreen screen = {}) : screen_(std::move(screen)) {}

    // begin, then open.
    Done start(App& app, CaptureBy by = CaptureBy::page);
    // The start in two halves. begin is quick and runs where the request
    // arrives (the main loop), so starts and cancels take effect in the
    // order they came: it takes the capture for the caller, or refuses.
    // open, on a worker, reads the screen and shows the overlay, unless the
    // capture was ended meanwhile (then it answers success and does
    // nothing). Every successful begin is followed by its open.
    Result<std::uint64_t> begin(CaptureBy by);
    // The user's Alt+Q was handed to Zorlet's page: its next start, within
    // kRelayedStartWait, is the user's and never held back.
    void relay_user_start();
    // Whether a start from the page of `window` is the one relayed (which it
    // then uses up); false for every other start.
    bool take_relayed_start(std::string_view window);
    Done open(App& app, std::uint64_t id);
    Done complete(App& app, const std::string& data_url);
    Done cancel(App& app, CaptureBy by = CaptureBy::page);
    // Runs the scan (on the calling worker thread); the layout as record text.
    Result<std::string> layout();

    // While a capture is under way (from its start until it ends), Esc is
    // the program's wherever the keyboard is: `hold(true)` when one begins,
    // `hold(false)` when it ends, in that order, each call made with the
    // overlay's state locked (so it must not wait for the capture). An Esc
    // taken so is a cancel by the user.
    void hold_escape_with(std::function<void(bool)> hold) { hold_escape_ = std::move(hold); }

private:
    enum class Phase { idle, starting, shown };
    // Hides the overlay and gives the focus back; the answer of a show_zorlet.
    Done finish(App& app, bool return_to_zorlet);
    // Back to idle, from whatever phase (only capture `only`, when given);
    // false when that was not under way. Pages may start nothing before
    // `page_starts_from`.
    bool end_capture(std::optional<std::uint64_t> only = std::nullopt,
                     std::chrono::steady_clock::time_point page_starts_from = {});
    // Whether capture `id` is still the one under way, in `phase`.
    bool still(std::uint64_t id, Phase phase);

    CaptureScreen screen_;
    std::function<void(bool)> hold_escape_;
    std::mutex mutex_;
    Phase phase_ = Phase::idle;
    // Counts the starts: a start that finds another number was ended.
    std::uint64_t capture_ = 0;
    // Pages may start no capture before this.
    std::chrono::steady_clock::time_point page_starts_from_{};
    // Zorlet's page may start as the user until this; none pending when past.
    std::chrono::steady_clock::time_point relayed_until_{};
    std::atomic<bool> return_to_zorlet_{false};
    // 0 means none; X window ids are never 0.
    std::atomic<std::uint32_t> previous_foreground_{0};
};

}  // namespace varn::desktop
