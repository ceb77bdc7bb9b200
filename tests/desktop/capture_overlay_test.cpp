#include "desktop/capture_overlay.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

namespace varn::desktop {
namespace {

// Windows that record what was done to them.
class RecordingWindows : public Windows {
public:
    std::set<std::string> present{"main", "zorlet", "capture"};
    std::string focused;
    std::vector<std::string> log;
    bool fail_show = false;

    bool exists(const std::string& l) override { return present.count(l) > 0; }
    Done show(const std::string& l) override {
        if (fail_show) return std::unexpected("window operation failed");
        return note("show " + l);
    }
    Done hide(const std::string& l) override { return note("hide " + l); }
    Done set_focus(const std::string& l) override {
        focused = l;
        return note("focus " + l);
    }
    Done center(const std::string& l) override { return note("center " + l); }
    Done unminimize(const std::string& l) override { return note("unminimize " + l); }
    Done set_always_on_top(const std::string& l, bool on) override { return note("top " + l + (on ? " on" : " off")); }
    Done set_fullscreen(const std::string& l, bool on) override { return note("full " + l + (on ? " on" : " off")); }
    Result<bool> is_focused(const std::string& l) override { return focused == l; }
    Result<bool> is_visible(const std::string&) override { return true; }
    Done emit_to(const std::string& l, const std::string& e, const json::Value& p) override {
        payloads.push_back(p);
        return note("emit " + l + " " + e);
    }
    Done emit_all(const std::string& e, const json::Value& p) override {
        payloads.push_back(p);
        return note("emit * " + e);
    }
    std::vector<json::Value> payloads;

private:
    Done note(std::string s) {
        log.push_back(std::move(s));
        return {};
    }
};

class NoDialogs : public Dialogs {
public:
    void choose_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
    void choose_program(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
    void ask_yes_no_cancel(const std::string&, const std::string&, std::function<void(Answer)> done) override {
        done(Answer::cancel);
    }
};

class FakeApp : public App {
public:
    RecordingWindows windows_;
    NoDialogs dialogs_;
    AppState state_;
    AppState& state() override { return state_; }
    Result<std::filesystem::path> data_dir() override { return std::filesystem::temp_directory_path(); }
    Windows& windows() override { return windows_; }
    Dialogs& dialogs() override { return dialogs_; }
    void spawn_blocking(std::function<void()> f) override { std::thread(std::move(f)).detach(); }
    void exit(int) override {}
};

const std::string kPng = std::string(kPngDataUrlPrefix) + util::base64_encode("\x89PNG\r\n");

struct Screen {
    std::vector<std::uint32_t> activated;
    CaptureScreen make(Result<CaptureLayout> layout = CaptureLayout{1920, 1080, 5, 6, {{1, 2, 300, 200, "Editor"}}},
                       Result<std::string> shot = kPng) {
        CaptureScreen s;
        s.scan = [layout] { return layout; };
        s.screenshot = [shot] { return shot; };
        s.foreground = [] { return std::optional<std::uint32_t>(0x4200001); };
        s.activate = [this](std::uint32_t id) { activated.push_back(id); };
        return s;
    }
};

TEST(CaptureOverlay, StartShowsTheOverlayWithImageAndRegions) {
    FakeApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make());
    ASSERT_TRUE(overlay.start(app).has_value());
    EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"top capture on", "full capture on", "show capture",
                                                          "focus capture", "emit capture varn-capture-image"}));
    EXPECT_EQ(json::dump(app.windows_.payloads.at(0)),
              R"({"cursorX":5,"cursorY":6,"image":")" + kPng +
                  R"(","regions":[{"height":200,"title":"Editor","width":300,"x":1,"y":2}],"screenHeight":1080,"screenWidth":1920})");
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
    FakeApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make());
    app.windows_.focused = "zorlet";
    ASSERT_TRUE(overlay.start(app).has_value());
    app.windows_.log.clear();
    ASSERT_TRUE(overlay.complete(app, kPng).has_value());
    EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"emit * varn-capture-complete", "full capture off",
                                                          "hide capture", "center zorlet", "show zorlet",
                                                          "focus zorlet"}));
    EXPECT_EQ(app.windows_.payloads.back(), json::Value(kPng));
    EXPECT_TRUE(screen.activated.empty());

    // Zorlet had the focus but is gone by the end.
    ASSERT_TRUE(overlay.start(app).has_value());
    app.windows_.present.erase("zorlet");
    auto r = overlay.cancel(app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kZorletWindowMissing);
}

TEST(CaptureOverlay, RefusalsLeaveTheOverlayAlone) {
    FakeApp app;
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
        EXPECT_TRUE(app.windows_.log.empty());
    }
    {
        app.windows_.present.erase("capture");
        CaptureOverlay overlay(screen.make());
        EXPECT_EQ(overlay.start(app).error(), kCaptureWindowMissing);
        // Cancel without a capture window is no failure.
        EXPECT_TRUE(overlay.cancel(app).has_value());
        app.windows_.present.insert("capture");
    }
    {
        app.windows_.fail_show = true;
        CaptureOverlay overlay(screen.make());
        EXPECT_EQ(overlay.start(app).error(), "window operation failed");
        app.windows_.fail_show = false;
    }
}

TEST(CaptureOverlay, FailedScanStillOpensWithTheFallbackLayout) {
    FakeApp app;
    Screen screen;
    CaptureOverlay overlay(screen.make(std::unexpected(std::string(kWindowEnumerationFailed))));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(overlay.start(app).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kPreScanFailedLine) + kWindowEnumerationFailed + "\n");
    EXPECT_EQ(json::dump(app.windows_.payloads.at(0)),
              R"({"cursorX":0,"cursorY":0,"image":")" + kPng + R"(","regions":[],"screenHeight":1,"screenWidth":1})");
    // The layout command has no fallback: it answers the scan's message.
    EXPECT_EQ(overlay.layout().error(), kWindowEnumerationFailed);
}

TEST(CaptureOverlay, ASecondStartWhileOneRunsIsRefused) {
    FakeApp app;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    CaptureScreen s = Screen().make();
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

}  // namespace
}  // namespace varn::desktop
