#include "desktop/capture_overlay.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace varn::desktop {
namespace {

constexpr const char* kCapture = "capture";
constexpr const char* kZorlet = "zorlet";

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

Done show_zorlet_window(App& app) {
    auto& w = app.windows();
    if (!w.exists(kZorlet)) return std::unexpected(kZorletWindowMissing);
    if (auto r = w.show(kZorlet); !r) return r;
    return w.set_focus(kZorlet);
}

Done CaptureOverlay::start(App& app) {
    // One start at a time: a second one while the first is still scanning and
    // opening would overwrite the remembered focus under it.
    if (starting_.exchange(true)) return std::unexpected(kCaptureAlreadyStarting);
    StepTimes steps;
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{starting_};

    auto& w = app.windows();
    bool zorlet_focused = false;
    if (w.exists(kZorlet)) {
        auto focused = w.is_focused(kZorlet);
        zorlet_focused = focused && *focused;
    }
    return_to_zorlet_ = zorlet_focused;
    previous_foreground_ = screen_.foreground().value_or(0);
    // Soon after start-up the overlay's page may still wait to load in the
    // background: its load starts now, while the screen is read.
    if (w.exists(kCapture)) (void)w.page_listens(kCapture, kCaptureImageEvent, std::chrono::milliseconds(0));
    // A start that fails from here on lets the overlay's page go again, and
    // never leaves the overlay up without its picture.
    struct HideUnlessDone {
        Windows& windows;
        bool done = false;
        ~HideUnlessDone() {
            if (!done) (void)windows.hide(kCapture);
        }
    } hide_unless_done{w};

    std::this_thread::sleep_for(std::chrono::milliseconds(kPreScanPauseMs));
    steps.mark("pause");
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
    // picture. So the overlay is shown only once the page listens.
    auto ready = w.page_listens(kCapture, kCaptureImageEvent, kOverlayPageWait);
    steps.mark("page");
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(kCapturePageNotReady);
    (void)w.set_always_on_top(kCapture, true);
    (void)w.set_fullscreen(kCapture, true);
    if (auto r = w.show(kCapture); !r) return r;
    if (auto r = w.set_focus(kCapture); !r) return r;
    steps.mark("shown");
    auto emitted = w.emit_to(kCapture, kCaptureImageEvent, capture_payload(*image, *layout));
    steps.mark("emitted");
    hide_unless_done.done = emitted.has_value();
    return emitted;
}

Done CaptureOverlay::finish(App& app, bool return_to_zorlet) {
    auto& w = app.windows();
    if (w.exists(kCapture)) {
        (void)w.set_fullscreen(kCapture, false);
        (void)w.hide(kCapture);
    }
    if (return_to_zorlet) return show_zorlet_window(app);
    if (const auto previous = previous_foreground_.exchange(0)) screen_.activate(previous);
    return {};
}

Done CaptureOverlay::complete(App& app, const std::string& data_url) {
    if (auto ok = check_png_data_url(data_url); !ok) return ok;
    const bool return_to_zorlet = return_to_zorlet_.exchange(false);
    if (auto r = app.windows().emit_all("varn-capture-complete", json::Value(data_url)); !r) return r;
    return finish(app, return_to_zorlet);
}

Done CaptureOverlay::cancel(App& app) {
    const bool return_to_zorlet = return_to_zorlet_.exchange(false);
    (void)app.windows().emit_all("varn-capture-cancelled", json::Value());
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
