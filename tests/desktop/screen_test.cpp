// The screen scan and screenshot against a real X server with a window
// manager (run under tools/test-env.sh: Xvfb 1920x1080 and openbox).
#include "desktop/capture_layout.hpp"
#include "desktop/decode_png.hpp"
#include "desktop/screen_picture.hpp"
#include "support/wait.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace varn::desktop {
namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return varn::test::wait_for(condition, limit);
}

// A small X client of our own: windows with titles, sizes and colours.
class XClient {
public:
    XClient() {
        conn_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr);
    }
    ~XClient() {
        xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(conn_);
    }

    xcb_window_t window(const std::string& title, int x, int y, int w, int h, std::uint32_t colour = 0x808080,
                        bool override_redirect = false) {
        const xcb_window_t id = xcb_generate_id(conn_);
        const std::uint32_t values[] = {colour, override_redirect ? 1u : 0u};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (!title.empty()) xcb_ewmh_set_wm_name(&ewmh_, id, static_cast<std::uint32_t>(title.size()), title.data());
        // Ask the window manager to keep the requested position.
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, x, y);
        xcb_icccm_size_hints_set_size(&hints, 1, w, h);
        xcb_icccm_set_wm_normal_hints(conn_, id, &hints);
        xcb_map_window(conn_, id);
        xcb_flush(conn_);
        return id;
    }

    // A window over the whole screen showing `pixel(x, y)` (0xRRGGBB).
    template <typename Pixel>
    xcb_window_t picture_window(Pixel pixel) {
        const int w = screen_->width_in_pixels, h = screen_->height_in_pixels;
        std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) px[static_cast<std::size_t>(y) * w + x] = pixel(x, y);
        }
        return testing_x::show_picture(conn_, px);
    }

    // The screen as the server gives it now, as 0xRRGGBB (a 24-bit TrueColor
    // screen with 32-bit pixels, as the test server has).
    std::vector<std::uint32_t> root_pixels() {
        const int w = screen_->width_in_pixels, h = screen_->height_in_pixels;
        std::vector<std::uint32_t> out;
        auto* img =
            xcb_get_image_reply(conn_,
                                xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0,
                                              static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
                                nullptr);
        if (!img) return out;
        const auto* p = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img));
        out.assign(p, p + static_cast<std::size_t>(w) * h);
        for (auto& v : out) v &= 0xffffff;
        std::free(img);
        return out;
    }

    void raise(xcb_window_t id) {
        xcb_ewmh_request_change_active_window(&ewmh_, 0, id, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                              XCB_NONE);
        xcb_flush(conn_);
    }

    void iconify(xcb_window_t id) {
        xcb_intern_atom_reply_t* a =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 15, "WM_CHANGE_STATE"), nullptr);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = id;
        ev.type = a->atom;
        ev.data.data32[0] = XCB_ICCCM_WM_STATE_ICONIC;
        std::free(a);
        xcb_send_event(conn_, 0, screen_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
    }

    void destroy(xcb_window_t id) {
        xcb_destroy_window(conn_, id);
        xcb_flush(conn_);
    }

private:
    xcb_connection_t* conn_;
    xcb_screen_t* screen_;
    xcb_ewmh_connection_t ewmh_{};
};

std::string describe(const Result<CaptureLayout>& l) {
    if (!l) return "error " + l.error();
    std::string out;
    for (const auto& r : l->regions) out += "[" + r.title + "] ";
    return out;
}

std::vector<std::string> titles(const CaptureLayout& layout) {
    std::vector<std::string> out;
    for (const auto& r : layout.regions) out.push_back(r.title);
    return out;
}

const CaptureRegion* find(const CaptureLayout& layout, const std::string& title) {
    for (const auto& r : layout.regions) {
        if (r.title == title) return &r;
    }
    return nullptr;
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under tools/test-env.sh)";
    }
};

TEST_F(ScreenTest, LayoutFollowsTheWindowManager) {
    XClient x;
    const auto a = x.window(" Alpha ", 100, 100, 400, 300);
    const auto b = x.window("Beta", 200, 150, 400, 300);
    const auto blank = x.window("   ", 300, 300, 400, 300);
    const auto overlay = x.window("VARN Screenshot", 0, 0, 500, 500);
    const auto tiny = x.window("Tiny", 500, 500, 60, 40);
    const auto hidden = x.window("Hidden", 600, 100, 300, 300);
    ASSERT_TRUE(eventually([&] {
        auto l = scan_capture_layout();
        return l && find(*l, "Alpha") && find(*l, "Beta") && find(*l, "Hidden");
    })) << describe(scan_capture_layout());
    x.iconify(hidden);
    x.raise(a);
    ASSERT_TRUE(eventually([&] {
        auto l = scan_capture_layout();
        if (!l || find(*l, "Hidden")) return false;
        const auto t = titles(*l);
        const auto ia = std::find(t.begin(), t.end(), "Alpha"), ib = std::find(t.begin(), t.end(), "Beta");
        return ia != t.end() && ib != t.end() && ia < ib;  // raised last: listed first
    })) << describe(scan_capture_layout());
    auto layout = scan_capture_layout();
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->screenWidth, 1920);
    EXPECT_EQ(layout->screenHeight, 1080);
    EXPECT_EQ(find(*layout, "VARN Screenshot"), nullptr);
    EXPECT_EQ(find(*layout, "Tiny"), nullptr);
    EXPECT_EQ(find(*layout, ""), nullptr);
    const auto* alpha = find(*layout, "Alpha");
    ASSERT_NE(alpha, nullptr);
    // The frame the window manager adds makes the region at least the client size.
    EXPECT_GE(alpha->width, 400);
    EXPECT_GE(alpha->height, 300);
    for (auto w : {a, b, blank, overlay, tiny, hidden}) x.destroy(w);
    EXPECT_TRUE(eventually([&] {
        auto l = scan_capture_layout();
        return l && !find(*l, "Alpha");
    }));
}

using png_check::decode_png;
using png_check::Decoded;

TEST_F(ScreenTest, ScreenshotHasTheScreenSizeAndPixels) {
    XClient x;
    // Not managed by the window manager, so it sits exactly where asked.
    const auto red = x.window("", 700, 400, 320, 200, 0xFF0000, true);
    Decoded shot;
    ASSERT_TRUE(eventually([&] {
        auto url = capture_screen_png();
        if (!url) return false;
        shot = decode_png(*util::base64_decode(url->substr(kPngDataUrlPrefix.size())));
        return shot.width == 1920 && shot.at(860, 500) == 0xFF0000;
    })) << "shot "
        << shot.width << "x" << shot.height << " pixel " << std::hex << (shot.width ? shot.at(860, 500) : 0);
    EXPECT_EQ(shot.height, 1080);
    EXPECT_EQ(shot.at(700, 400), 0xFF0000u);
    EXPECT_EQ(shot.at(1019, 599), 0xFF0000u);
    EXPECT_NE(shot.at(1020, 600), 0xFF0000u);
    EXPECT_NE(shot.at(699, 399), 0xFF0000u);
    x.destroy(red);
}

// Every pixel of a busy screen (flat areas, ramps and noise that does not
// compress) comes back from the PNG exactly as a plain get-image reads it.
TEST_F(ScreenTest, ScreenshotIsLosslessAgainstGetImage) {
    XClient x;
    const auto pixel = [](int px, int py) -> std::uint32_t {
        if (py < 360) {
            std::uint32_t h =
                static_cast<std::uint32_t>(px) * 0x9E3779B1u ^ static_cast<std::uint32_t>(py) * 0x85EBCA77u;
            h ^= h >> 15;
            h *= 0x2C1B3C6Du;
            return (h ^ (h >> 12)) & 0xffffff;
        }
        if (py < 720)
            return (static_cast<std::uint32_t>(px & 255) << 16) | (static_cast<std::uint32_t>(py & 255) << 8) | 0x40;
        return (px / 120 + py / 90) % 2 ? 0xf0f0f0 : 0x1e1e1e;
    };
    const auto picture = x.picture_window(pixel);
    Decoded shot;
    ASSERT_TRUE(eventually([&] {
        auto url = capture_screen_png();
        if (!url) return false;
        shot = decode_png(*util::base64_decode(url->substr(kPngDataUrlPrefix.size())));
        return shot.width == 1920 && shot.height == 1080 && shot.at(5, 5) == pixel(5, 5) &&
               shot.at(1919, 1079) == pixel(1919, 1079);
    })) << "shot "
        << shot.width << "x" << shot.height << " " << shot.error;
    const auto screen = x.root_pixels();
    ASSERT_EQ(screen.size(), 1920u * 1080u);
    EXPECT_EQ(screen[500 * 1920 + 700], pixel(700, 500));
    // The plain screenshot, the overlay's made ready ahead, and the
    // overlay's with nothing made ready.
    ScreenshotAhead ahead;
    const std::pair<const char*, std::function<Result<std::string>()>> ways[] = {
        {"plain", [] { return capture_screen_png(); }},
        {"made ready ahead",
         [&ahead] {
             ahead.prepare();
             return capture_screen_png(ahead);
         }},
        {"nothing made ready", [&ahead] { return capture_screen_png(ahead); }},
    };
    for (const auto& [way, take] : ways) {
        SCOPED_TRACE(way);
        auto url = take();
        ASSERT_TRUE(url) << url.error();
        shot = decode_png(*util::base64_decode(url->substr(kPngDataUrlPrefix.size())));
        ASSERT_EQ(shot.width, 1920);
        ASSERT_EQ(shot.height, 1080);
        int wrong = 0;
        for (int py = 0; py < 1080; ++py) {
            for (int px = 0; px < 1920; ++px) {
                const auto want = screen[static_cast<std::size_t>(py) * 1920 + px];
                if (shot.at(px, py) != want && wrong++ < 3) {
                    ADD_FAILURE() << "pixel " << px << "," << py << ": " << std::hex << shot.at(px, py) << " for "
                                  << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    x.destroy(picture);
}

// An X server of the test's own, with the options given, on a display
// number it picks itself.
class PrivateXServer {
public:
    explicit PrivateXServer(std::vector<std::string> options) {
        // The server writes its display number to a file once it accepts
        // clients, as the test environment's own server does.
        char path[] = "/tmp/varn-private-x.XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        // No reset when its last client leaves (a real session always has
        // one, the window manager): a reset between two screenshots would
        // fail the second.
        std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fd), "-nolisten", "tcp", "-noreset"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fd);
        if (spawned != 0) pid_ = -1;
        std::string number;
        const bool written = pid_ > 0 && eventually(
                                             [&] {
                                                 std::ifstream in(path);
                                                 return std::getline(in, number) && !in.eof();
                                             },
                                             std::chrono::seconds(60));
        unlink(path);
        if (written) display_ = ":" + number;
    }
    ~PrivateXServer() { stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    const std::string& display() const { return display_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The overlay's screenshot shows the screen when it is taken, not when it
// was made ready; on a server that shares no memory it is the plain one, and
// one made ready on a server gone since fails with the screenshot's text.
TEST_F(ScreenTest, AScreenshotMadeReadyAheadShowsTheScreenOfItsTime) {
    XClient x;
    auto shows = [](const Result<std::string>& url, std::uint32_t colour) {
        return url && decode_png(*util::base64_decode(url->substr(kPngDataUrlPrefix.size()))).at(860, 500) == colour;
    };
    const auto red = x.window("", 700, 400, 320, 200, 0xFF0000, true);
    ASSERT_TRUE(eventually([&] { return shows(capture_screen_png(), 0xFF0000); })) << "the red window never showed";
    ScreenshotAhead ahead;
    ahead.prepare();
    const auto blue = x.window("", 700, 400, 320, 200, 0x0000FF, true);
    ASSERT_TRUE(eventually([&] { return shows(capture_screen_png(), 0x0000FF); })) << "the blue window never showed";
    EXPECT_TRUE(shows(capture_screen_png(ahead), 0x0000FF));
    x.destroy(blue);
    x.destroy(red);

    const std::string display = std::getenv("DISPLAY");
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "a server that shares memory" : "a server that shares none");
        std::vector<std::string> options = {"-screen", "0", "640x480x24"};
        if (!shared) options.insert(options.end(), {"-extension", "MIT-SHM"});
        PrivateXServer server(options);
        ASSERT_FALSE(server.display().empty()) << "the private X server did not start";
        setenv("DISPLAY", server.display().c_str(), 1);
        ahead.prepare();
        auto url = capture_screen_png(ahead);
        ASSERT_TRUE(url) << url.error();
        const Decoded shot = decode_png(*util::base64_decode(url->substr(kPngDataUrlPrefix.size())));
        EXPECT_EQ(shot.width, 640);
        EXPECT_EQ(shot.height, 480);
        ahead.prepare();
        server.stop();
        // A test beside this one may start its X server on the number just
        // freed, where the screenshot's own connection would find a screen:
        // the display named now is one that no server holds.
        setenv("DISPLAY", ":65000", 1);
        EXPECT_EQ(capture_screen_png(ahead).error(), kScreenshotFailed);
        setenv("DISPLAY", display.c_str(), 1);
    }
}

TEST_F(ScreenTest, NoServerGivesTheFailureTexts) {
    const std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);
    EXPECT_EQ(capture_screen_png().error(), kScreenshotFailed);
    EXPECT_EQ(scan_capture_layout().error(), kWindowEnumerationFailed);
    setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace varn::desktop
