// The screenshot of the primary monitor (through the capture module) against a
// bare XCB get-image of the root window plus the same PNG encoding, in the
// same run. Run under tools/test-env.sh (Xvfb 1920x1080x24).
#include "desktop/capture_layout.hpp"
#include "platform/linux/screen/screen.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double best_seconds(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Get-image of the whole root window, 32 bpp little-endian BGRX assumed.
std::size_t bare_capture() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    auto* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, static_cast<std::uint16_t>(w),
                         static_cast<std::uint16_t>(h), ~0u),
        nullptr);
    const auto* px = xcb_get_image_data(img);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
        rgb[i * 3] = px[i * 4 + 2];
        rgb[i * 3 + 1] = px[i * 4 + 1];
        rgb[i * 3 + 2] = px[i * 4];
    }
    std::free(img);
    xcb_disconnect(c);
    return varn::platform::encode_png_rgb(rgb.data(), w, h).size();
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "capture_bench: needs an X server (run under tools/test-env.sh)\n");
        return 1;
    }
    std::size_t sink = 0;
    const double bare = best_seconds(5, [&] { sink += bare_capture(); });
    const double ours = best_seconds(5, [&] { sink += varn::desktop::capture_screen_png()->size(); });
    std::printf("screenshot: bare xcb+png %.1f ms, capture_screen_png %.1f ms (data URL included)\n", bare * 1e3,
                ours * 1e3);
    std::printf("screenshot ratio %.2f (goal <= 1.30)%s\n", ours / bare, sink ? "" : " ");
    return 0;
}
