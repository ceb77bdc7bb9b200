#include "desktop/capture_overlay.hpp"

#include "core/window_commands.hpp"
#include "support/test_app.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace varn::desktop {
namespace {

// The overlay's app: the three windows of the program, none focused.
struct OverlayApp : testing::TestApp {
    OverlayApp() {
        for (const char* label : {"main", "zorlet", "capture"}) windows_.windows[label];
    }
};

const std::string kPng = std::string(kPngDataUrlPrefix) + util::base64_encode("\x89PNG\r\n");

// The screen of make()'s callbacks is this one: it must outlive the
// overlay that keeps them.
struct Screen {
    std::vector<std::uint32_t> activated;
    CaptureScreen make(Result<CaptureLayout> layout = CaptureLayout{1920, 1080, 5, 6, {{1, 2, 300, 200, "Editor"}}},
                       Result<std::string> shot = kPng) {
        CaptureScreen s;
        s.scan = [layout] { return layout; };
        s.screenshot = [shot] { return shot; };
        s.prepare_screenshot = [] {};
        s.foreground = [] { return std::optional<std::uint32_t>(0x4200001); };
        s.activate = [this](std::uint32_t id) { activated.push_back(id); };
        return s;
    }
};

TEST(CaptureOverlay, StartShowsTheOverlayWithImageAndRegions) {
    OverlayApp app;
    Screen screen;
    CaptureScreen s = screen.make();
    // The screenshot is made ready before the screen is read.
    std::vector<std::string> order;
    s.prepare_screenshot = [&order] { order.push_back("prepare"); };
    s.scan = [&order, scan = s.scan] {
        order.push_back("scan");
        return scan();
    };
    CaptureOverlay overlay(s);
    ASSERT_TRUE(overlay.start(app).has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"prepare", "scan"}));
    // The picture goes to the page, which takes it, before the window shows,
    // so the page's first paint after the show has the picture.
    EXPECT_EQ(app.windows_.log,
              (std::vector<std::string>{"top capture on", "full capture on", "emit capture varn-capture-image",
                                        "show capture", "focus capture"}));
    EXPECT_EQ(app.windows_.event_waits, (std::vector<std::string>{"capture varn-capture-image 5000"}));
    EXPECT_EQ(
        json::dump(app.windows_.payloads.at(0)),
        R"({"cursorX":5,"cursorY":6,"image":")" + kPng +
            R"(","regions":[{"height":200,"title":"Editor","width":300,"x":1,"y":2}],"screenHeight":1080,"screenWidth":1920})");
    // The page's load is started before the screen is read, and the overlay
    // waits for the page to listen before it shows.
    EXPECT_EQ(app.windows_.page_waits,
              (std::vector<std::string>{"capture varn-capture-image 0", "capture varn-capture-image 10000"}));
    // Cancelled: the overlay goes away and the previous foreground window comes back.
    app.windows_.log.clear();
    ASSERT_TRUE(overlay.cancel(app).has_value());
    EXPECT_EQ(app.windows_.log,
              (std::vector<std::string>{"emit * varn-capture-cancelled", "full capture off", "hide capture"}));
    EXPECT_EQ(screen.activated, (std::vector<std::uint32_t>{0x4200001}));
    // Taken once: a second cancel restores nothing.
    ASSERT_TRUE(overlay.cancel(app).has_value());
    EXPECT_EQ(screen.activated.size(), 1u);
}

TEST(CaptureOverlay, FocusReturnsToZorletWhenItHadIt) {
    OverlayApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make());
    app.windows_.windows["zorlet"].focused = true;
    ASSERT_TRUE(overlay.start(app).has_value());
    app.windows_.log.clear();
    ASSERT_TRUE(overlay.complete(app, kPng).has_value());
    EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"emit * varn-capture-complete", "full capture off",
                                                          "hide capture", "show zorlet", "focus zorlet"}));
    EXPECT_EQ(app.windows_.payloads.back(), json::Value(kPng));
    EXPECT_TRUE(screen.activated.empty());

    // Zorlet had the focus but is gone by the end.
    ASSERT_TRUE(overlay.start(app).has_value());
    app.windows_.windows.erase("zorlet");
    auto r = overlay.cancel(app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kZorletWindowMissing);
}

TEST(CaptureOverlay, RefusalsLeaveTheOverlayAlone) {
    OverlayApp app;
    Screen screen;
    {
        CaptureOverlay overlay(screen.make());
        auto r = overlay.complete(app, "data:image/jpeg;base64,AAAA");
        EXPECT_EQ(r.error(), kDataUrlFormatInvalid);
        EXPECT_TRUE(app.windows_.log.empty());
    }
    {
        CaptureOverlay overlay(screen.make(CaptureLayout{}, std::unexpected(std::string(kScreenshotFailed))));
        EXPECT_EQ(overlay.start(app).error(), kScreenshotFailed);
        // The page whose load the start began is let go again.
        EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"hide capture"}));
    }
    {
        app.windows_.windows.erase("capture");
        CaptureOverlay overlay(screen.make());
        EXPECT_EQ(overlay.start(app).error(), kCaptureWindowMissing);
        // Cancel without a capture window is no failure.
        EXPECT_TRUE(overlay.cancel(app).has_value());
        app.windows_.windows["capture"];
    }
    // A page that never comes to listen for the screenshot (or cannot be
    // asked) leaves the overlay hidden: never shown without its picture.
    {
        app.windows_.log.clear();
        app.windows_.windows["capture"].page_listening = false;
        CaptureOverlay overlay(screen.make());
        EXPECT_EQ(overlay.start(app).error(), kCapturePageNotReady);
        EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"hide capture"}));
        app.windows_.log.clear();
        app.windows_.windows["capture"].page_listening = true;
        app.windows_.windows["capture"].fail_queries = true;
        EXPECT_EQ(overlay.start(app).error(), testing::kWindowOpFailedText);
        EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"hide capture"}));
        app.windows_.windows["capture"].fail_queries = false;
    }
    {
        app.windows_.windows["capture"].fail_ops = true;
        CaptureOverlay overlay(screen.make());
        app.windows_.log.clear();
        EXPECT_EQ(overlay.start(app).error(), testing::kWindowOpFailedText);
        // Shown or not, the overlay is taken down rather than left without
        // its picture.
        EXPECT_EQ(app.windows_.log.back(), "hide capture");
        app.windows_.windows["capture"].fail_ops = false;
    }
}

TEST(CaptureOverlay, FailedScanStillOpensWithTheFallbackLayout) {
    OverlayApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make(std::unexpected(std::string(kWindowEnumerationFailed))));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(overlay.start(app).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(kPreScanFailedLine) + kWindowEnumerationFailed + "\n");
    EXPECT_EQ(json::dump(app.windows_.payloads.at(0)),
              R"({"cursorX":0,"cursorY":0,"image":")" + kPng + R"(","regions":[],"screenHeight":1,"screenWidth":1})");
    // The layout command has no fallback: it answers the scan's message.
    EXPECT_EQ(overlay.layout().error(), kWindowEnumerationFailed);
}

TEST(CaptureOverlay, ASecondStartWhileOneRunsIsRefused) {
    OverlayApp app;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // The screen outlives the overlay, which may call it to its end.
    Screen screen;
    CaptureScreen s = screen.make();
    s.scan = [&entered, released]() -> Result<CaptureLayout> {
        entered.set_value();
        released.wait();
        return CaptureLayout{};
    };
    CaptureOverlay overlay(s);
    auto first = std::async(std::launch::async, [&] { return overlay.start(app); });
    entered.get_future().wait();
    EXPECT_EQ(overlay.start(app).error(), kCaptureAlreadyStarting);
    release.set_value();
    EXPECT_TRUE(first.get().has_value());
}

// One capture at a time: a start while the overlay is shown is refused, and
// so is a page's start for a while after the user sent the overlay away
// (Esc, closing it, its own cancel button); the user's own start is not.
// Esc is held from each start until its capture ends.
TEST(CaptureOverlay, OneCaptureAtATimeAndNoPageBringsItBackAfterTheUserLeft) {
    OverlayApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make());
    std::vector<bool> held;
    overlay.hold_escape_with([&held](bool on) { held.push_back(on); });

    ASSERT_TRUE(overlay.start(app, CaptureBy::page).has_value());
    EXPECT_EQ(overlay.start(app, CaptureBy::page).error(), kCaptureAlreadyShown);
    EXPECT_EQ(overlay.start(app, CaptureBy::user).error(), kCaptureAlreadyShown);
    // A page's cancel ends it, and the page may start again.
    ASSERT_TRUE(overlay.cancel(app, CaptureBy::page).has_value());
    ASSERT_TRUE(overlay.start(app, CaptureBy::page).has_value());
    // The user's cancel: the page's next start is refused, without touching
    // the windows; the user's own start works.
    ASSERT_TRUE(overlay.cancel(app, CaptureBy::user).has_value());
    app.windows_.log.clear();
    EXPECT_EQ(overlay.start(app, CaptureBy::page).error(), kCaptureJustCancelled);
    EXPECT_TRUE(app.windows_.log.empty());
    ASSERT_TRUE(overlay.start(app, CaptureBy::user).has_value());
    ASSERT_TRUE(overlay.complete(app, kPng).has_value());
    EXPECT_EQ(held, (std::vector<bool>{true, false, true, false, true, false}));
    // Ending what is not under way changes nothing.
    ASSERT_TRUE(overlay.cancel(app, CaptureBy::page).has_value());
    EXPECT_EQ(held.size(), 6u);
}

// The user's Alt+Q with Zorlet in front reaches Zorlet's page, which starts
// the capture: that one start, from Zorlet and soon after, is the user's,
// also right after the user sent the overlay away; no other start is.
TEST(CaptureOverlay, ZorletsStartForTheUsersAltQIsTheUsers) {
    OverlayApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make());
    ASSERT_TRUE(overlay.start(app, CaptureBy::user).has_value());
    ASSERT_TRUE(overlay.cancel(app, CaptureBy::user).has_value());
    // Without the user's key, Zorlet's start is a page's, held back.
    EXPECT_FALSE(overlay.take_relayed_start("zorlet"));
    overlay.relay_user_start();
    // Another window's start is not the one relayed, and uses nothing up.
    EXPECT_FALSE(overlay.take_relayed_start("main"));
    EXPECT_FALSE(overlay.take_relayed_start("capture"));
    ASSERT_TRUE(overlay.take_relayed_start("zorlet"));
    ASSERT_TRUE(overlay.start(app, CaptureBy::user).has_value());
    ASSERT_TRUE(overlay.cancel(app, CaptureBy::user).has_value());
    // Used up: the page's next start is its own again.
    EXPECT_FALSE(overlay.take_relayed_start("zorlet"));
    EXPECT_EQ(overlay.start(app, CaptureBy::page).error(), kCaptureJustCancelled);
}

// A cancel (Esc, a page's) while a start still reads the screen ends that
// capture: the start shows nothing afterwards and answers no failure, and a
// new start may begin at once.
TEST(CaptureOverlay, ACancelDuringTheStartEndsItBeforeAnythingShows) {
    OverlayApp app;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // The screen outlives the overlay, which may call it to its end.
    Screen screen;
    CaptureScreen s = screen.make();
    s.scan = [&entered, released]() -> Result<CaptureLayout> {
        entered.set_value();
        released.wait();
        return CaptureLayout{};
    };
    CaptureOverlay overlay(s);
    std::vector<bool> held;
    overlay.hold_escape_with([&held](bool on) { held.push_back(on); });
    auto first = std::async(std::launch::async, [&] { return overlay.start(app, CaptureBy::user); });
    entered.get_future().wait();
    ASSERT_TRUE(overlay.cancel(app, CaptureBy::user).has_value());
    EXPECT_EQ(held, (std::vector<bool>{true, false}));
    release.set_value();
    EXPECT_TRUE(first.get().has_value());
    for (const auto& entry : app.windows_.log) EXPECT_NE(entry, "show capture");
    EXPECT_EQ(app.windows_.log,
              (std::vector<std::string>{"emit * varn-capture-cancelled", "full capture off", "hide capture"}));
    // The cancel gave the focus back to the window that had it.
    EXPECT_EQ(screen.activated, (std::vector<std::uint32_t>{0x4200001}));
    EXPECT_EQ(held.size(), 2u);
}

// A page that does not take the picture in time fails the capture with its
// text and shows nothing; one that takes it but does not draw the overlay
// in time (the window is shown with the screen standing in for it) fails it
// too: the overlay goes, every window hears it was cancelled and the focus
// goes back. An Esc while the page takes the picture ends the capture with
// nothing shown, and the next Alt+Q shows.
TEST(CaptureOverlay, APageThatDoesNotTakeOrDrawThePictureInTimeFailsWithItsText) {
    OverlayApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make());
    auto& windows = app.windows_;
    auto shown = [&] { return std::count(windows.log.begin(), windows.log.end(), "show capture"); };

    windows.windows["capture"].page_takes = false;
    EXPECT_EQ(overlay.start(app, CaptureBy::user).error(), kCapturePageNotReady);
    EXPECT_EQ(shown(), 0);
    EXPECT_EQ(windows.log.back(), "hide capture");
    windows.windows["capture"].page_takes = true;

    windows.log.clear();
    windows.windows["capture"].page_draws = false;
    EXPECT_EQ(overlay.start(app, CaptureBy::user).error(), kCapturePageNotReady);
    EXPECT_EQ(windows.log, (std::vector<std::string>{
                               "top capture on", "full capture on", "emit capture varn-capture-image", "show capture",
                               "focus capture", "emit * varn-capture-cancelled", "full capture off", "hide capture"}));
    EXPECT_FALSE(*windows.is_visible("capture"));
    EXPECT_EQ(screen.activated, (std::vector<std::uint32_t>{0x4200001}));
    windows.windows["capture"].page_draws = true;

    windows.log.clear();
    windows.while_taking = [&] { ASSERT_TRUE(overlay.cancel(app, CaptureBy::user).has_value()); };
    ASSERT_TRUE(overlay.start(app, CaptureBy::user).has_value());
    EXPECT_EQ(shown(), 0);
    EXPECT_EQ(windows.log.back(), "hide capture");

    windows.while_taking = nullptr;
    windows.log.clear();
    ASSERT_TRUE(overlay.start(app, CaptureBy::user).has_value());
    EXPECT_EQ(shown(), 1);
    EXPECT_TRUE(*windows.is_visible("capture"));
}

}  // namespace
}  // namespace varn::desktop
