// The Alt+Q screenshot road through the real program under the test X server
// (Xvfb + openbox), against the loopback fake VARN service: the shortcut
// opens the overlay over the frozen screen, the real pointer picks a window,
// the overlay page copies the crop to the clipboard and hands it to every
// window. The clipboard is read with xclip, the screen with ImageMagick.
#include "desktop/texts.hpp"
#include "e2e/client_fixture.hpp"
#include "util/base64.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cmath>
#include <mutex>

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

// What the X server shows while a capture opens, read from a connection of
// the test's own: the desktop is painted with cells of colours of their own,
// and a set of points on the bare desktop (away from every window and from
// the overlay's hint at the top) is read over and over, a row of the screen
// at a time. At every point the screen must show the desktop as it is (the
// frozen screen, before the overlay's page is drawn) or as the overlay's
// shade darkens it; a window of the theme's grey, a black one, a picture of
// another capture or one drawn at the wrong size shows other colours.
class ScreenWatch {
public:
    struct Point {
        int x = 0, y = 0;
        std::uint32_t desktop = 0;
    };

    // With `stop_on_map`, the processes named are stopped (SIGSTOP) the
    // moment the X server maps `window`: a page that stops answering while
    // its overlay is being shown.
    ScreenWatch(std::vector<Point> points, unsigned long window, std::set<pid_t> stop_on_map = {})
        : points_(std::move(points)), window_(window), stop_on_map_(std::move(stop_on_map)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScreenWatch() { stop(); }

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Every point showed the shaded desktop in one sweep.
    bool overlay_up() const { return up_; }
    bool stopped_processes() const { return stopped_; }
    bool failed() const { return !wrong_.empty() || !error_.empty(); }
    std::size_t sweeps() const { return sweeps_; }
    std::string report() const {
        std::lock_guard lock(mutex_);
        std::string out = error_;
        for (const auto& w : wrong_) out += w + "\n";
        return out;
    }

    static bool near(std::uint32_t a, std::uint32_t b, int slack) {
        for (int shift : {16, 8, 0}) {
            if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > slack) return false;
        }
        return true;
    }
    // The overlay's shade: black at 38 %.
    static std::uint32_t shaded(std::uint32_t c) {
        std::uint32_t out = 0;
        for (int shift : {16, 8, 0}) out |= std::uint32_t(std::lround(((c >> shift) & 0xff) * 0.62)) << shift;
        return out;
    }

private:
    void run() {
        Display* d = XOpenDisplay(nullptr);
        if (!d) {
            std::lock_guard lock(mutex_);
            error_ = "the watch cannot open the display\n";
            return;
        }
        const Window root = DefaultRootWindow(d);
        const int width = DisplayWidth(d, DefaultScreen(d));
        XSelectInput(d, window_, StructureNotifyMask);
        XSync(d, False);
        std::map<int, std::vector<const Point*>> rows;
        for (const auto& p : points_) rows[p.y].push_back(&p);
        const auto began = std::chrono::steady_clock::now();
        while (!done_) {
            bool all_shaded = true;
            for (const auto& [y, row] : rows) {
                while (XPending(d)) {
                    XEvent ev;
                    XNextEvent(d, &ev);
                    if (ev.type == MapNotify && !stop_on_map_.empty() && !stopped_) {
                        for (pid_t pid : stop_on_map_) kill(pid, SIGSTOP);
                        stopped_ = true;
                    }
                }
                XImage* image = XGetImage(d, root, 0, y, width, 1, AllPlanes, ZPixmap);
                if (!image) {
                    all_shaded = false;
                    continue;
                }
                for (const Point* p : row) {
                    const std::uint32_t seen = XGetPixel(image, p->x, 0) & 0xffffff;
                    const bool dark = near(seen, shaded(p->desktop), 5);
                    all_shaded &= dark;
                    if (dark || near(seen, p->desktop, 3)) continue;
                    std::lock_guard lock(mutex_);
                    if (wrong_.size() < 12) {
                        char line[160];
                        std::snprintf(
                            line, sizeof line, "%.0f ms: at %d,%d the screen showed %06X, the desktop there is %06X",
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
                            p->x, p->y, seen, p->desktop);
                        wrong_.emplace_back(line);
                    }
                }
                XDestroyImage(image);
            }
            if (all_shaded) up_ = true;
            ++sweeps_;
        }
        XCloseDisplay(d);
    }

    const std::vector<Point> points_;
    const unsigned long window_;
    const std::set<pid_t> stop_on_map_;
    std::atomic<bool> done_{false}, up_{false}, stopped_{false};
    std::atomic<std::size_t> sweeps_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> wrong_;
    std::string error_;
    std::thread thread_;
};

// The desktop of the `round`th capture: cells of 40 pixels, no two of one
// colour, none grey, each a different colour in the next round (so the
// last capture's picture is not this one's).
std::uint32_t desktop_colour(int column, int row, int round) {
    const int r = (column * 37 + round * 53) % 128;
    const int g = (r + 40 + (row * 13 + round * 7) % 48) % 128;
    const int b = ((column + row) * 23 + round * 71) % 128;
    return std::uint32_t(96 + r) << 16 | std::uint32_t(96 + g) << 8 | std::uint32_t(96 + b);
}
constexpr int kCell = 40;

// Paints the root window (what shows where no window is) with the cells of
// `round`.
bool paint_desktop(int round) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    const Pixmap pixmap = XCreatePixmap(d, root, width, height, DefaultDepth(d, screen));
    const GC gc = XCreateGC(d, pixmap, 0, nullptr);
    for (int column = 0; column * kCell < width; ++column) {
        for (int row = 0; row * kCell < height; ++row) {
            XSetForeground(d, gc, desktop_colour(column, row, round));
            XFillRectangle(d, pixmap, gc, column * kCell, row * kCell, kCell, kCell);
        }
    }
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);  // the root keeps its background
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

// The centres of the cells that no shown window covers, below the
// overlay's hint, with the desktop's colour there in `round`.
std::vector<ScreenWatch::Point> bare_desktop(int round) {
    std::vector<ScreenWatch::Point> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    std::vector<XRectangle> covered;
    Window root_back, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root_back, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.c_class == InputOutput)
                covered.push_back({short(a.x), short(a.y), static_cast<unsigned short>(a.width + 2 * a.border_width),
                                   static_cast<unsigned short>(a.height + 2 * a.border_width)});
        }
        if (kids) XFree(kids);
    }
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    for (int column = 0; column * kCell + kCell <= width; ++column) {
        for (int row = 3; row * kCell + kCell <= height; ++row) {
            const int x = column * kCell + kCell / 2, y = row * kCell + kCell / 2;
            bool free = true;
            for (const auto& r : covered)
                free &= !(x >= r.x - 4 && x < r.x + r.width + 4 && y >= r.y - 4 && y < r.y + r.height + 4);
            if (free) out.push_back({x, y, desktop_colour(column, row, round)});
        }
    }
    XCloseDisplay(d);
    return out;
}

// From Alt+Q until the overlay is up (and until Esc has taken it away), the
// screen shows the frozen screen at full size and nothing else: for the
// first capture after a start, whose page was never drawn before, and for
// later ones, each of a screen changed since the last. A capture whose page
// stops answering as the overlay is shown says so with its text, shows
// nothing else meanwhile and leaves no window up; the next one opens again.
TEST_F(CaptureE2E, EveryFrameFromAltQToTheOverlayIsTheFrozenScreen) {
    const std::string failed = std::string("VARN global capture failed: ") + varn::desktop::kCapturePageNotReady;
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    const unsigned long capture_window = std::stoul(capture_id);
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    int round = 0;
    // One capture over a desktop painted anew; false when the points were
    // not all the desktop's before the key.
    const auto prepare = [&](std::vector<ScreenWatch::Point>& points) {
        ++round;
        if (!paint_desktop(round)) return false;
        points = bare_desktop(round);
        if (points.size() < 100) return false;
        // Over the desktop, where no window region is framed.
        run_capture({"xdotool", "mousemove", std::to_string(points.back().x), std::to_string(points.back().y)});
        return true;
    };
    const auto open_and_close = [&](const std::string& what) {
        std::vector<ScreenWatch::Point> points;
        ASSERT_TRUE(prepare(points)) << what << ": too little bare desktop to watch; " << screen_note(what);
        ScreenWatch watch(points, capture_window);
        keys("alt+q");
        const bool up = wait_until([&] { return watch.overlay_up() || watch.failed(); }, kStepTimeout);
        keys("Escape");
        const bool gone = wait_until([&] { return !viewable(capture_id); }, kStepTimeout);
        watch.stop();
        EXPECT_TRUE(up && watch.overlay_up())
            << what << ": the overlay never showed the shaded desktop; " << screen_note(what) << "\n"
            << read_file(dir / "client.err");
        EXPECT_FALSE(watch.failed()) << what << ": in " << watch.sweeps()
                                     << " looks the screen showed what is not the frozen screen:\n"
                                     << watch.report();
        EXPECT_TRUE(gone) << what << ": Esc left the overlay up";
    };
    ASSERT_NO_FATAL_FAILURE(open_and_close("the first capture after the start"));
    ASSERT_NO_FATAL_FAILURE(open_and_close("a later capture"));

    // The page stops answering the moment its window is mapped. Should the
    // page have drawn the overlay before it stopped (the race lost), the
    // capture is ended and tried again.
    bool ran = false;
    for (int attempt = 0; attempt < 5 && !ran; ++attempt) {
        std::vector<ScreenWatch::Point> points;
        ASSERT_TRUE(prepare(points)) << screen_note("stopped page");
        const std::set<pid_t> web = web_processes_of(client.pid);
        ASSERT_FALSE(web.empty());
        const std::size_t failures_before = [&] {
            const std::string err = read_file(dir / "client.err");
            std::size_t count = 0;
            for (auto at = err.find(failed); at != std::string::npos; at = err.find(failed, at + 1)) ++count;
            return count;
        }();
        ScreenWatch watch(points, capture_window, web);
        keys("alt+q");
        const auto said = [&] {
            const std::string err = read_file(dir / "client.err");
            std::size_t count = 0;
            for (auto at = err.find(failed); at != std::string::npos; at = err.find(failed, at + 1)) ++count;
            return count > failures_before;
        };
        const bool told = wait_until([&] { return said() || watch.overlay_up(); }, kStepTimeout) && said();
        const bool gone = !viewable(capture_id);
        const bool stopped = watch.stopped_processes();
        for (pid_t pid : web) kill(pid, SIGCONT);
        if (watch.overlay_up() && !told) {
            keys("Escape");
            ASSERT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
            continue;
        }
        ran = true;
        // The page answers again: what it had left to do shows nothing.
        EXPECT_FALSE(wait_until([&] { return viewable(capture_id); }, 2s)) << "the overlay came back";
        watch.stop();
        EXPECT_TRUE(stopped) << "the overlay was never mapped";
        EXPECT_TRUE(told) << "no word of the failed capture; client stderr:\n" << read_file(dir / "client.err");
        EXPECT_TRUE(gone) << "the overlay stayed up without its page";
        EXPECT_FALSE(watch.failed()) << "in " << watch.sweeps()
                                     << " looks the screen showed what is not the frozen screen:\n"
                                     << watch.report();
    }
    EXPECT_TRUE(ran) << "the page drew the overlay each time before it was stopped";
    ASSERT_NO_FATAL_FAILURE(open_and_close("the capture after a page that stopped"));
}

}  // namespace
