// Alt+Q to the capture overlay painted, in the real client against the fake
// service, against the screenshot alone on the same screen. The client
// (VARN_DEBUG_CAPTURE) writes when each step of the start ended; the bench
// presses the keys through XTest and watches the screen until the overlay
// frames the window under the pointer over its shaded picture, on the same
// steady clock. The picture must be this capture's: a window shown again may
// show what it showed when it was last hidden for a moment first.
// Each round starts the program afresh and takes its first capture after
// start-up, then a later one, the screen changed a little before each as a
// user's is; the goal figures leave out the pause that the start keeps by
// design, and the machine's load is printed beside them.
// Run under tools/test-env.sh: capture_road_bench [rounds]. It holds
// /tmp/varn-e2e.lock, as it uses the fake service's fixed ports.
#include "desktop/capture_layout.hpp"
#include "desktop/png_encoder.hpp"
#include "spawn.hpp"
#include "json/json.hpp"
#include "service_settings.hpp"
#include "support/files.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using varn::testing::read_file;
constexpr std::uint32_t kFrameBlue = 0x43c8ff;  // the overlay's frame around the pointer's window
constexpr double kShade = 0.38;                 // the overlay's shade over the whole picture

double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& err) {
    return varn::bench::spawn(argv, extra_env, err.string());
}

void stop(pid_t pid) { varn::bench::stop(pid, 5s); }

bool port_open(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

template <typename F>
bool wait_for(F&& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds every = 20ms) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

std::uint32_t pixel(xcb_connection_t* c, xcb_window_t root, int x, int y) {
    auto* img = xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x),
                                                  static_cast<std::int16_t>(y), 1, 1, ~0u),
                                    nullptr);
    if (!img) return 0;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(img), 4);
    std::free(img);
    return v & 0xffffff;
}

// The client's step times of its last start, in milliseconds of the steady clock.
std::map<std::string, double> last_steps(const fs::path& err) {
    const std::string text = read_file(err);
    const std::string tag = "VARN capture steps: ";
    const auto at = text.rfind(tag);
    std::map<std::string, double> out;
    if (at == std::string::npos) return out;
    std::istringstream line(text.substr(at + tag.size(), text.find('\n', at) - at - tag.size()));
    for (std::string item; line >> item;) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = std::stod(item.substr(eq + 1)) / 1000.0;
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double best_ms(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now_ms();
        f();
        best = std::min(best, now_ms() - t0);
    }
    return best;
}

void key(Display* d, KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
}

constexpr const char* kParts[] = {"key to start",
                                  "pause",
                                  "window regions",
                                  "screenshot",
                                  "overlay page listening",
                                  "picture taken by the page",
                                  "show until the page drew",
                                  "then on the screen"};

// One kind of capture over the rounds: Alt+Q to the overlay painted, with
// and without the pause that the start keeps by design, and its steps.
struct Road {
    std::vector<double> totals, without_pause;
    std::map<std::string, std::vector<double>> parts;
    // Rounds whose frame showed before the picture was sent: the screen
    // still showed an earlier capture, which is no paint of this one.
    int stale = 0;

    void add(int round, double pressed, double painted, const std::map<std::string, double>& s) {
        if (!painted || s.size() < 7 || s.at("start") < pressed) {
            std::fprintf(stderr, "round %d: no painted overlay or no step line\n", round);
            return;
        }
        if (painted < s.at("emitted")) ++stale;
        const double pause = s.at("pause") - s.at("start");
        totals.push_back(painted - pressed);
        without_pause.push_back(painted - pressed - pause);
        parts["key to start"].push_back(s.at("start") - pressed);
        parts["pause"].push_back(pause);
        parts["window regions"].push_back(s.at("scan") - s.at("pause"));
        parts["screenshot"].push_back(s.at("screenshot") - s.at("scan"));
        parts["overlay page listening"].push_back(s.at("page") - s.at("screenshot"));
        parts["picture taken by the page"].push_back(s.at("emitted") - s.at("page"));
        parts["show until the page drew"].push_back(s.at("shown") - s.at("emitted"));
        parts["then on the screen"].push_back(painted - s.at("shown"));
    }
    void print(const char* what) {
        std::printf("%s: Alt+Q to overlay painted, median of %zu: %.1f ms; without the pause %.1f ms\n", what,
                    totals.size(), median(totals), median(without_pause));
        for (const char* name : kParts) std::printf("  %-32s %7.1f ms\n", name, median(parts[name]));
        if (stale) std::printf("  %d rounds showed an earlier capture's frame before this one's picture\n", stale);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "capture_road_bench: needs an X server (run under tools/test-env.sh)\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Large buffers in mappings of their own, as the program keeps them (it
    // fixes glibc's mmap threshold at start-up), so the screenshot alone
    // here costs what the program's own plain screenshot costs. Without it,
    // a screenshot in this process may land in the reply buffer an earlier
    // one left in the heap, and the figure swings between runs on the same
    // screen by several times (10 against 40 ms here).
#if defined(__GLIBC__)
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    const int lock = open("/tmp/varn-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
    if (!wait_for([] { return !port_open(18443) && !port_open(18444); }, 180s)) {
        std::fprintf(stderr, "capture_road_bench: the fake service's ports stay taken\n");
        return 1;
    }
    std::printf("machine load at the start (1, 5, 15 min): %s", read_file("/proc/loadavg").c_str());
    const varn::testing::TempDir scratch("varn-road-bench");
    const fs::path& dir = scratch.path();
    const pid_t service = spawn({VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/varn_service.py", "--scenario-dir",
                                 dir.string(), "--cert", VARN_TEST_CERT, "--key", VARN_TEST_KEY},
                                {}, dir / "service.err");
    const fs::path err = dir / "client.err";
    pid_t client = -1;
    int status = 1;
    Display* d = XOpenDisplay(nullptr);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A small square in the screen's corner, out of the window manager's
    // hands (so never a window region), that changes colour and moves
    // between two places before each capture: each capture's picture differs
    // from the last, and an overlay that still shows the last picture shows
    // the square where the screen now has what lies beside it.
    XSetWindowAttributes mark_attributes{};
    mark_attributes.override_redirect = True;
    constexpr int kMarkSide = 16;
    const Window mark = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kMarkSide, kMarkSide, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &mark_attributes);
    XMapRaised(d, mark);
    // A point between the square's two places, which it never covers.
    constexpr int kBeside = 3 * kMarkSide / 2;
    int marks = 0;
    // Each round starts the program afresh: its first capture after
    // start-up, then a later one.
    Road first, later;
    std::optional<varn::desktop::CaptureLayout> layout;
    do {
        if (!wait_for([] { return port_open(18443) && port_open(18444); }, 20s)) break;
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            fs::remove_all(dir / "data");
            fs::create_directories(dir / "data");
            fs::remove(err);
            client = spawn({VARN_CLIENT},
                           {"XDG_DATA_HOME=" + (dir / "data").string(), "NO_AT_BRIDGE=1", "VARN_DEBUG_WEB=1",
                            "VARN_DEBUG_CAPTURE=1"},
                           err);
            if (!wait_for(
                    [&] {
                        const auto t = read_file(err);
                        return t.find("window main: load event 3") != std::string::npos &&
                               t.find("window zorlet: load event 3") != std::string::npos;
                    },
                    60s)) {
                std::fprintf(stderr, "capture_road_bench: the client did not load:\n%s\n", read_file(err).c_str());
                failed = true;
                break;
            }
            std::this_thread::sleep_for(1500ms);  // the rest of the start-up settles

            // The largest window region is the main window; the pointer goes to its middle.
            auto scanned = varn::desktop::scan_capture_layout();
            if (!scanned || scanned->regions.empty()) {
                failed = true;
                break;
            }
            layout = *scanned;
            const auto region =
                *std::max_element(layout->regions.begin(), layout->regions.end(),
                                  [](const auto& a, const auto& b) { return a.width * a.height < b.width * b.height; });
            XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, region.x + region.width / 2,
                         region.y + region.height / 2);
            XSync(d, False);
            const int px = region.x, py = region.y + region.height / 2;
            // The frame alone may show before the picture under it: the
            // overlay counts as painted once a point inside the frame also
            // shows the screen as the shade darkens it. The point is one
            // whose colour is far enough from black to tell the two apart.
            int ix = -1, iy = -1;
            std::uint32_t seen = 0;
            for (int k = 1; k < 16 && ix < 0; ++k)
                for (int j = 1; j < 16 && ix < 0; ++j) {
                    const int x = region.x + region.width * k / 16, y = region.y + region.height * j / 16;
                    const std::uint32_t v = pixel(c, root, x, y);
                    if (((v >> 16) & 0xff) + ((v >> 8) & 0xff) + (v & 0xff) > 90) ix = x, iy = y, seen = v;
                }
            auto shaded = [&](std::uint32_t v) {
                for (int shift : {16, 8, 0}) {
                    const int want = static_cast<int>(((seen >> shift) & 0xff) * (1 - kShade) + 0.5);
                    if (std::abs(static_cast<int>((v >> shift) & 0xff) - want) > 6) return false;
                }
                return true;
            };
            // Where the square was before it moved: this capture's picture
            // shows there what it shows beside it, the last one's the square.
            std::pair<int, int> left{0, 0};
            auto painted_now = [&] {
                return pixel(c, root, px, py) == kFrameBlue && (ix < 0 || shaded(pixel(c, root, ix, iy))) &&
                       pixel(c, root, left.first, left.second) == pixel(c, root, kBeside, kMarkSide / 2);
            };
            for (Road* road : {&first, &later}) {
                // A user's screen has changed since the last capture: each
                // capture's picture differs, so none finds the last one's
                // picture decoded in the page's memory.
                const std::uint32_t colour = 0x203040u + 0x0a0b0cu * static_cast<std::uint32_t>(++marks % 16);
                const int mark_x = marks % 2 ? 2 * kMarkSide : 0, left_x = marks % 2 ? 0 : 2 * kMarkSide;
                XSetWindowBackground(d, mark, colour);
                XMoveWindow(d, mark, mark_x, 0);
                XClearWindow(d, mark);
                XSync(d, False);
                left = {left_x + kMarkSide / 2, kMarkSide / 2};
                if (!wait_for(
                        [&] {
                            return pixel(c, root, mark_x + kMarkSide / 2, kMarkSide / 2) == colour &&
                                   pixel(c, root, left.first, left.second) == pixel(c, root, kBeside, kMarkSide / 2);
                        },
                        5s, 1ms))
                    std::fprintf(stderr, "round %d: the screen did not change before the capture\n", round);
                std::this_thread::sleep_for(300ms);
                const double pressed = now_ms();
                key(d, XK_Alt_L, true);
                key(d, XK_q, true);
                key(d, XK_q, false);
                key(d, XK_Alt_L, false);
                XSync(d, False);
                double painted = 0;
                if (wait_for(painted_now, 20s, 1ms)) painted = now_ms();
                std::this_thread::sleep_for(200ms);
                const auto steps = last_steps(err);
                key(d, XK_Escape, true);
                key(d, XK_Escape, false);
                XSync(d, False);
                wait_for([&] { return pixel(c, root, px, py) != kFrameBlue; }, 20s);
                road->add(round, pressed, painted, steps);
            }
            stop(client);
            client = -1;
        }
        if (failed) break;

        // The same screen, in this process: the screenshot alone, its grab and
        // its encoding apart, a fresh connection, the scan, and the event
        // payload made into text; taken in turns, the best of each counting.
        std::string url;
        const xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        double shot = 1e9, grab = 1e9, encode = 1e9, connect = 1e9, scan = 1e9, payload = 1e9;
        for (int i = 0; i < 9; ++i) {
            shot = std::min(shot, best_ms(1, [&] { url = varn::desktop::capture_screen_png().value_or(""); }));
            xcb_get_image_reply_t* img = nullptr;
            grab = std::min(grab, best_ms(1, [&] {
                                img =
                                    xcb_get_image_reply(c,
                                                        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0,
                                                                      scr->width_in_pixels, scr->height_in_pixels, ~0u),
                                                        nullptr);
                            }));
            encode = std::min(encode, best_ms(1, [&] {
                                  (void)varn::desktop::encode_png(
                                      xcb_get_image_data(img), scr->width_in_pixels, scr->height_in_pixels,
                                      static_cast<std::size_t>(scr->width_in_pixels) * 4, {});
                              }));
            std::free(img);
            connect = std::min(connect, best_ms(1, [&] {
                                   xcb_connection_t* fresh = xcb_connect(nullptr, nullptr);
                                   std::free(xcb_get_input_focus_reply(fresh, xcb_get_input_focus(fresh), nullptr));
                                   xcb_disconnect(fresh);
                               }));
            scan = std::min(scan, best_ms(1, [&] { (void)varn::desktop::scan_capture_layout(); }));
            payload = std::min(
                payload, best_ms(1, [&] { (void)varn::json::dump(varn::desktop::capture_payload(url, *layout)); }));
        }

        if (first.totals.empty() || later.totals.empty()) break;
        first.print("the first capture after start-up");
        later.print("a later capture");
        std::printf(
            "in this process, same screen: screenshot alone %.1f ms (%zu B data URL); its grab %.1f ms and "
            "encoding %.1f ms apart; a new X connection and one round trip %.1f ms; window scan %.1f ms; payload to "
            "JSON text %.1f ms\n",
            shot, url.size(), grab, encode, connect, scan, payload);
        for (const auto& [road, name] :
             {std::pair{&first, "first capture after start-up"}, std::pair{&later, "later capture"}}) {
            const double without = median(road->without_pause);
            std::printf(
                "%s: Alt+Q to overlay painted without the pause %.1f ms, ratio %.1f against the screenshot alone "
                "%.1f ms (goal <= 5; figure to report)\n",
                name, without, shot > 0 ? without / shot : 0, shot);
        }
        status = 0;
    } while (false);
    std::printf("machine load at the end (1, 5, 15 min): %s", read_file("/proc/loadavg").c_str());
    XCloseDisplay(d);
    xcb_disconnect(c);
    stop(client);
    stop(service);
    return status;
}
