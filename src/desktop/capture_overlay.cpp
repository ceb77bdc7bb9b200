#include "desktop/capture_overlay.hpp"

#include "core/window_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace varn::desktop {
namespace {

constexpr const char* kCapture = "capture";
constexpr const char* kZorlet = "zorlet";
constexpr const char* kCaptureCancelledEvent = "varn-capture-cancelled";

// Diagnostics: with VARN_DEBUG_CAPTURE set, each start writes one line to
// standard error with the steady-clock time (microseconds) at which each of
// its steps ended, so a benchmark can line them up with what it sees on screen.
class StepTimes {
public:
    StepTimes() : on_(std::getenv("VARN_DEBUG_CAPTURE") != nullptr) { mark("start"); }
    ~StepTimes() {
        if (on_) std::fputs((line_ + "\n").c_str(), stderr);
    }
    StepTimes(const StepTimes&) = delete;
    StepTimes& operator=(const StepTimes&) = delete;
    void mark(const char* step) {
        if (!on_) return;
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        line_ += (line_.empty() ? "VARN capture steps: " : " ") + std::string(step) + "=" + std::to_string(us);
    }

private:
    bool on_;
    std::string line_;
};

}  // namespace

CaptureScreen::CaptureScreen() {
    auto ahead = std::make_shared<ScreenshotAhead>();
    screenshot = [ahead] { return capture_screen_png(*ahead); };
    prepare_screenshot = [ahead] { ahead->prepare(); };
}

bool CaptureOverlay::end_capture(std::optional<std::uint64_t> only,
                                 std::chrono::steady_clock::time_point page_starts_from) {
    std::lock_guard lock(mutex_);
    page_starts_from_ = std::max(page_starts_from_, page_starts_from);
    if (phase_ == Phase::idle || (only && *only != capture_)) return false;
    phase_ = Phase::idle;
    if (hold_escape_) hold_escape_(false);
    return true;
}

bool CaptureOverlay::still(std::uint64_t id, Phase phase) {
    std::lock_guard lock(mutex_);
    return capture_ == id && phase_ == phase;
}

Result<std::uint64_t> CaptureOverlay::begin(CaptureBy by) {
    // One capture at a time: a second start would overwrite the remembered
    // focus under the first, and a page that keeps starting would keep the
    // overlay over the user's screen.
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::starting) return std::unexpected(kCaptureAlreadyStarting);
    if (phase_ == Phase::shown) return std::unexpected(kCaptureAlreadyShown);
    if (by == CaptureBy::page && std::chrono::steady_clock::now() < page_starts_from_)
        return std::unexpected(kCaptureJustCancelled);
    phase_ = Phase::starting;
    if (hold_escape_) hold_escape_(true);
    return ++capture_;
}

void CaptureOverlay::relay_user_start() {
    std::lock_guard lock(mutex_);
    relayed_until_ = std::chrono::steady_clock::now() + kRelayedStartWait;
}

bool CaptureOverlay::take_relayed_start(std::string_view window) {
    if (window != kZorlet) return false;
    std::lock_guard lock(mutex_);
    const bool pending = std::chrono::steady_clock::now() < relayed_until_;
    relayed_until_ = {};
    return pending;
}

Done CaptureOverlay::start(App& app, CaptureBy by) {
    auto id = begin(by);
    if (!id) return std::unexpected(id.error());
    return open(app, *id);
}

Done CaptureOverlay::open(App& app, std::uint64_t id) {
    const auto begun = std::chrono::steady_clock::now();
    StepTimes steps;
    // A start that fails ends its capture, and never leaves the overlay up
    // without its picture; one that was ended meanwhile (Esc, a cancel)
    // touches nothing, as the next capture may be under way.
    auto& w = app.windows();
    struct EndUnlessDone {
        CaptureOverlay& overlay;
        Windows& windows;
        std::uint64_t id;
        bool done = false;
        ~EndUnlessDone() {
            if (!done && overlay.end_capture(id)) (void)windows.hide(kCapture);
        }
    } end_unless_done{*this, w, id};

    bool zorlet_focused = false;
    if (w.exists(kZorlet)) {
        auto focused = w.is_focused(kZorlet);
        zorlet_focused = focused && *focused;
    }
    return_to_zorlet_ = zorlet_focused;
    const std::uint32_t foreground = screen_.foreground().value_or(0);
    previous_foreground_ = foreground;
    // Soon after start-up the overlay's page may still wait to load in the
    // background: its load starts now, while the screen is read.
    if (w.exists(kCapture)) (void)w.page_listens(kCapture, kCaptureImageEvent, std::chrono::milliseconds(0));

    // The screenshot's memory is made ready during the pause, which waits
    // for the screen to settle after the key and costs nothing more.
    if (screen_.prepare_screenshot) screen_.prepare_screenshot();
    std::this_thread::sleep_until(begun + std::chrono::milliseconds(kPreScanPauseMs));
    steps.mark("pause");
    if (!still(id, Phase::starting)) return kOk;
    auto layout = screen_.scan();
    steps.mark("scan");
    if (!layout) {
        std::fprintf(stderr, "%s%s\n", kPreScanFailedLine, layout.error().c_str());
        layout = CaptureLayout{};  // 1 x 1, cursor at 0, 0, no regions
    }
    auto image = screen_.screenshot();
    steps.mark("screenshot");
    if (!image) return std::unexpected(image.error());

    if (!w.exists(kCapture)) return std::unexpected(kCaptureWindowMissing);
    // The screenshot goes to the page as one event; sent before the page
    // listens, it would reach nobody and leave the overlay up without its
    // picture. So the overlay is shown only once the page listens and
    // answers: a busy page fails the capture instead of showing it empty.
    auto ready = w.page_listens(kCapture, kCaptureImageEvent, kOverlayPageWait);
    steps.mark("page");
    if (!still(id, Phase::starting)) return kOk;
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(kCapturePageNotReady);
    {
        std::lock_guard lock(mutex_);
        if (capture_ != id || phase_ != Phase::starting) return kOk;
        phase_ = Phase::shown;
    }
    (void)w.set_always_on_top(kCapture, true);
    (void)w.set_fullscreen(kCapture, true);
    // The picture goes to the page before the window shows, and the window
    // shows once the page has taken it (decoded, the window under the
    // pointer framed). Even so WebKit draws a page only once its window is
    // up, so the screen as it is stands in for the window until the page
    // has drawn: what the user sees is the screen, then the overlay over its
    // frozen picture, never the window's background or an earlier frame.
    const auto until = std::chrono::steady_clock::now() + kOverlayDrawWait;
    auto taken = w.emit_and_wait(kCapture, kCaptureImageEvent, capture_payload(*image, *layout), kOverlayDrawWait);
    steps.mark("emitted");
    if (!taken) return std::unexpected(taken.error());
    // Ended (Esc, a cancel) while the page took the picture: nothing shows.
    if (!still(id, Phase::shown)) return kOk;
    if (!*taken) return std::unexpected(kCapturePageNotReady);
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(0));
    auto drawn = w.show_drawn(kCapture, left);
    steps.mark("shown");
    // Ended while it was being shown (the cancel's hide may have come
    // before the show): taken down again, the focus where the cancel put it.
    end_unless_done.done = true;
    if (!still(id, Phase::shown)) {
        (void)w.set_fullscreen(kCapture, false);
        (void)w.hide(kCapture);
        if (zorlet_focused)
            (void)show_zorlet(app);
        else if (foreground)
            screen_.activate(foreground);
        return kOk;
    }
    // A page that has not drawn the overlay in time (busy, stopped) would
    // leave the screen frozen without a word: the capture goes as if
    // cancelled, and says why.
    if ((!drawn || !*drawn) && end_capture(id)) {
        const bool return_to_zorlet = return_to_zorlet_.exchange(false);
        (void)w.emit_all(kCaptureCancelledEvent, json::Value());
        (void)finish(app, return_to_zorlet);
        return std::unexpected(drawn ? std::string(kCapturePageNotReady) : drawn.error());
    }
    return kOk;
}

Done CaptureOverlay::finish(App& app, bool return_to_zorlet) {
    auto& w = app.windows();
    if (w.exists(kCapture)) {
        (void)w.set_fullscreen(kCapture, false);
        (void)w.hide(kCapture);
    }
    if (return_to_zorlet) return show_zorlet(app);
    if (const auto previous = previous_foreground_.exchange(0)) screen_.activate(previous);
    return {};
}

Done CaptureOverlay::complete(App& app, const std::string& data_url) {
    if (auto ok = check_png_data_url(data_url); !ok) return ok;
    end_capture();
    const bool return_to_zorlet = return_to_zorlet_.exchange(false);
    if (auto r = app.windows().emit_all("varn-capture-complete", json::Value(data_url)); !r) return r;
    return finish(app, return_to_zorlet);
}

Done CaptureOverlay::cancel(App& app, CaptureBy by) {
    // The user sent the overlay away: a page that starts it again at once
    // would keep it on the screen.
    end_capture(std::nullopt, by == CaptureBy::user ? std::chrono::steady_clock::now() + kPageStartPause
                                                    : std::chrono::steady_clock::time_point{});
    const bool return_to_zorlet = return_to_zorlet_.exchange(false);
    (void)app.windows().emit_all(kCaptureCancelledEvent, json::Value());
    return finish(app, return_to_zorlet);
}

Result<std::string> CaptureOverlay::layout() {
    try {
        auto layout = screen_.scan();
        if (!layout) return std::unexpected(layout.error());
        return capture_layout_to_json_text(*layout);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(kLayoutTaskFailed) + e.what());
    }
}

}  // namespace varn::desktop
