// The Alt+Q screenshot road through the real program under the test X server
// (Xvfb + openbox), against the loopback fake VARN service: the shortcut
// opens the overlay over the frozen screen, the real pointer picks a window,
// the overlay page copies the crop to the clipboard and hands it to every
// window. The clipboard is read with xclip, the screen with ImageMagick.
#include "e2e/client_fixture.hpp"
#include "util/base64.hpp"

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 20s;

class CaptureE2E : public ClientFixture {
protected:
    CaptureE2E() : ClientFixture("capture", kStepTimeout) {}
};

// Bytes a command writes to standard output, unaltered.
std::string run_bytes(const std::string& shell_command) {
    std::string out;
    if (FILE* p = popen(shell_command.c_str(), "r")) {
        char buf[65536];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    return {be(16), be(20)};
}

constexpr const char* kPngPrefix = "data:image/png;base64,";
constexpr const char* kFrameBlue = "43C8FF";    // the selection frame's border
constexpr const char* kToolbarFill = "101923";  // the toolbar behind its buttons

// Alt+Q while "main" has the focus: the overlay shows the frozen screen with
// the main window framed under the pointer; a click locks it and shows the
// toolbar; Enter crops, copies and completes. The clipboard then holds the
// PNG, both pages get "varn-capture-complete" with it, the overlay hides and
// the focus goes back to "main". A second Alt+Q left with Esc ends with
// "varn-capture-cancelled".
TEST_F(CaptureE2E, AltQSelectsAWindowCopiesAndCompletes) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    const std::string listen = R"(
      for (const name of ['varn-capture-complete', 'varn-capture-cancelled']) {
        await S.listen(name, function (e) {
          const p = e.payload;
          T.report({t: e.event, kind: p === null ? 'null' : typeof p, payload: typeof p === 'string' ? p : null});
        });
      }
      T.report({t: 'listening'});
    )";
    run_in("main", listen + "T.report({t: 'layout', v: await S.invoke('get_capture_layout', {})});");
    run_in("zorlet", listen);
    wait_report("zorlet", "listening");
    Value layout = wait_report("main", "layout")["v"];
    ASSERT_TRUE(layout.is_object()) << layout.dump();
    // The main window, as the overlay will frame it (screen pixels; the
    // overlay covers the primary screen one to one).
    Value main_region;
    for (const auto& r : layout["regions"]) {
        if (r.value("title", "") == kMainTitle) main_region = r;
    }
    ASSERT_TRUE(main_region.is_object()) << layout.dump();
    const int x = main_region["x"].get<int>(), y = main_region["y"].get<int>();
    const int w = main_region["width"].get<int>(), h = main_region["height"].get<int>();
    const int screen_w = layout["screenWidth"].get<int>(), screen_h = layout["screenHeight"].get<int>();
    run_capture({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)});

    keys("alt+q");
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == "VARN Screenshot"; }, kStepTimeout)) << active_title();
    // Once the screenshot has loaded, the pointer's window is framed.
    EXPECT_TRUE(wait_until([&] { return screen_pixel(x, y + h / 2) == kFrameBlue; }, kPageTimeout))
        << screen_pixel(x, y + h / 2);

    // A click locks the window and brings the toolbar, right-aligned with the
    // frame, below it or (no room) above it.
    run_capture({"xdotool", "click", "1"});
    const int toolbar_right = std::min(x + w, screen_w - 8);
    const bool room_below = y + h + 10 + 60 <= screen_h - 8;  // the toolbar is under 60 px high
    // In its right padding, clear of the rounded corners.
    const int probe_y = room_below ? y + h + 10 + 20 : y - 10 - 20;
    EXPECT_TRUE(wait_until([&] { return screen_pixel(toolbar_right - 4, probe_y) == kToolbarFill; }, kStepTimeout))
        << screen_pixel(toolbar_right - 4, probe_y);
    if (const char* keep = std::getenv("VARN_E2E_SCREENSHOT")) {
        run_capture({"import", "-window", "root", keep});
    }

    keys("Return");
    Value done_main = wait_report("main", "varn-capture-complete");
    Value done_zorlet = wait_report("zorlet", "varn-capture-complete");
    const std::string url = done_main.value("payload", "");
    ASSERT_EQ(url.rfind(kPngPrefix, 0), 0u) << url.substr(0, 64);
    EXPECT_EQ(done_zorlet.value("payload", ""), url);
    auto png = varn::util::base64_decode(std::string_view(url).substr(std::string_view(kPngPrefix).size()));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>(w, h)));

    // The desktop owns CLIPBOARD with exactly these bytes as image/png.
    EXPECT_NE(run_capture({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}).find("image/png"),
              std::string::npos);
    EXPECT_TRUE(*png == run_bytes("xclip -selection clipboard -t image/png -o 2>/dev/null"))
        << "the clipboard does not hold the completed image";

    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    EXPECT_FALSE(find_report("main", "varn-capture-cancelled"));

    // Again, and leave with Esc.
    keys("alt+q");
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == "VARN Screenshot"; }, kStepTimeout)) << active_title();
    keys("Escape");
    EXPECT_EQ(wait_report("main", "varn-capture-cancelled").value("kind", ""), "null");
    EXPECT_EQ(wait_report("zorlet", "varn-capture-cancelled").value("kind", ""), "null");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    EXPECT_FALSE(find_report("main", "varn-capture-complete", 1));
    // The clipboard still holds the first image.
    EXPECT_TRUE(*png == run_bytes("xclip -selection clipboard -t image/png -o 2>/dev/null"));
}

// Alt+Q with Zorlet in front: the program hands the key to Zorlet's page,
// which starts the capture. Right after the user sent an overlay away with
// Esc, the user's own Alt+Q there still opens it (it was once refused with
// "截图刚被取消，请稍后再试", as the page's start); the page's own start is
// still held back.
TEST_F(CaptureE2E, AltQInZorletRightAfterACancelOpensTheOverlay) {
    constexpr const char* kJustCancelled = "截图刚被取消，请稍后再试";
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string capture_id = window_of("capture", client.pid);
    const std::string zorlet_id = window_of("zorlet", client.pid);
    ASSERT_FALSE(capture_id.empty());
    ASSERT_FALSE(zorlet_id.empty());
    value_of("zorlet", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
        << "Zorlet did not come up with the focus; active: " << active_title();
    // What Zorlet's page would tell the user of a refused start.
    run_in("zorlet", "window.alert = (text) => T.report({t: 'alert', text: String(text)}); T.report({t: 'ready'});");
    wait_report("zorlet", "ready");

    const auto open_then_escape = [&](const std::string& what) {
        keys("alt+q");
        ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout))
            << what << ": Alt+Q did not open the overlay; "
            << (find_report("zorlet", "alert") ? "Zorlet alerted: " + find_report("zorlet", "alert")->value("text", "")
                                               : std::string("no alert"));
        ASSERT_TRUE(wait_until([&] { return active_title() == "VARN Screenshot"; }, kStepTimeout)) << active_title();
        keys("Escape");
        ASSERT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout)) << what << ": Esc left it up";
        ASSERT_TRUE(wait_until([&] { return active_title() == kZorletTitle; }, kStepTimeout))
            << what << ": the focus did not go back to Zorlet; active: " << active_title();
    };
    ASSERT_NO_FATAL_FAILURE(open_then_escape("first"));
    auto cancelled = std::chrono::steady_clock::now();
    // At once, as the user did: within the pause that holds a page back.
    ASSERT_NO_FATAL_FAILURE(open_then_escape("right after a cancel"));
    const bool in_pause = std::chrono::steady_clock::now() - cancelled < 5s;
    cancelled = std::chrono::steady_clock::now();
    EXPECT_FALSE(find_report("zorlet", "alert").has_value()) << find_report("zorlet", "alert")->dump();
    if (!in_pause) GTEST_SKIP() << "the second Alt+Q came after the pause on this machine";

    // The page's own start right after the user's Esc is refused, as before.
    Value refused = value_of("zorlet",
                             "try { await S.invoke('start_capture_overlay', {}); return 'started'; } "
                             "catch (e) { return String(e); }");
    if (std::chrono::steady_clock::now() - cancelled < 5s) {
        EXPECT_EQ(refused, Value(kJustCancelled));
    }
    EXPECT_FALSE(viewable(capture_id));
}

// The workspace page held back by the service: the overlay's page, which
// loads in the background once the workspace page has, has not loaded when
// the first Alt+Q comes.
class FirstCaptureE2E : public ClientFixture {
protected:
    FirstCaptureE2E() : ClientFixture("first-capture", kStepTimeout) {}
    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        start_service({"--slow-app", "40"});
    }
};

// Alt+Q pressed from the moment the client takes the shortcut, before any
// page has loaded: the overlay shows the frozen screen (the painted desktop,
// under the page's 38 % shade), never an empty overlay.
TEST_F(FirstCaptureE2E, FirstAltQAfterStartShowsItsPicture) {
    constexpr const char* kDesktop = "C08040";
    constexpr const char* kShaded = "774F28";  // kDesktop at 62 %
    ASSERT_EQ(run_capture({VARN_X_HELPER, "paint-root", kDesktop}), "painted");
    // Over the desktop, away from every window, so no region is framed there.
    run_capture({"xdotool", "mousemove", "20", "1060"});
    ASSERT_EQ(screen_pixel(20, 1060), kDesktop);

    client = start_client();
    ASSERT_GT(client.pid, 0);
    const std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    ASSERT_TRUE(wait_until(
        [&] {
            if (viewable(capture_id)) return true;
            keys("alt+q");
            return viewable(capture_id);
        },
        kStepTimeout))
        << "Alt+Q never opened the overlay; client stderr:\n"
        << read_file(dir / "client.err");
    EXPECT_FALSE(find_report("main", "loaded").has_value()) << "the workspace page had loaded: no race was run";
    EXPECT_TRUE(wait_until([&] { return colour_near(screen_pixel(20, 1060), kShaded, 6); }, kStepTimeout))
        << "the overlay shows " << screen_pixel(20, 1060) << " where the frozen desktop should be; client stderr:\n"
        << read_file(dir / "client.err");
    keys("Escape");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
}

}  // namespace
