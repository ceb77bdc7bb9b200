// The primary-monitor screenshot (capture_screen_png, data URL included)
// against two baselines measured in the same run and on the same screen:
//  - plain: one XCB get-image of the root window, the pixels turned to RGB
//    and written by libpng at level 1 with the SUB filter, row by row (the
//    encoder settings the screenshot started with);
//  - same encoder: one XCB get-image handed to the screenshot's own encoder,
//    which shows what our grab adds.
// Each is run on an empty screen and on a busy desktop picture; the runs
// alternate and the best of each counts, as other work on the machine only
// ever adds time. Run under tools/test-env.sh (Xvfb 1920x1080x24).
#include "desktop/capture_layout.hpp"
#include "desktop/png_encoder.hpp"
#include "desktop/screen_picture.hpp"
#include "busy_desktop.hpp"

#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 25;

void append_png(png_structp png, png_bytep data, png_size_t len) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// libpng at level 1 with the SUB filter, a row at a time.
std::string plain_png(const std::uint8_t* rgb, int width, int height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<std::size_t>(y) * width * 3));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct Grab {
    xcb_get_image_reply_t* reply = nullptr;
    int width = 0, height = 0;
};

// Get-image of the whole root window (32 bpp little-endian BGRX, as Xvfb has).
Grab bare_grab(xcb_connection_t* c) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    Grab g{nullptr, s->width_in_pixels, s->height_in_pixels};
    g.reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, static_cast<std::uint16_t>(g.width),
                      static_cast<std::uint16_t>(g.height), ~0u),
        nullptr);
    return g;
}

std::size_t plain_capture() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    Grab g = bare_grab(c);
    const auto* px = xcb_get_image_data(g.reply);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(g.width) * g.height * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(g.width) * g.height; i < n; ++i) {
        rgb[i * 3] = px[i * 4 + 2];
        rgb[i * 3 + 1] = px[i * 4 + 1];
        rgb[i * 3 + 2] = px[i * 4];
    }
    std::free(g.reply);
    xcb_disconnect(c);
    return plain_png(rgb.data(), g.width, g.height).size();
}

std::size_t same_encoder_capture() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    Grab g = bare_grab(c);
    const std::size_t size = varn::desktop::encode_png(xcb_get_image_data(g.reply), g.width, g.height,
                                                       static_cast<std::size_t>(g.width) * 4, {})
                                 .size();
    std::free(g.reply);
    xcb_disconnect(c);
    return size;
}

std::size_t our_capture() {
    const auto url = varn::desktop::capture_screen_png();
    if (!url) return 0;
    const std::size_t text = url->size() - varn::desktop::kPngDataUrlPrefix.size();
    return text / 4 * 3 - (url->ends_with("==") ? 2 : url->ends_with("=") ? 1 : 0);
}

template <typename F>
double seconds(F&& f, std::size_t& bytes) {
    const auto t0 = Clock::now();
    bytes = f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void measure(const char* screen) {
    double plain = 1e9, same = 1e9, ours = 1e9;
    std::size_t plain_bytes = 0, same_bytes = 0, our_bytes = 0;
    for (int i = 0; i < kRounds; ++i) {
        plain = std::min(plain, seconds(plain_capture, plain_bytes));
        same = std::min(same, seconds(same_encoder_capture, same_bytes));
        ours = std::min(ours, seconds(our_capture, our_bytes));
    }
    std::printf(
        "screenshot, %s screen: plain get-image + libpng %.1f ms (%zu B), get-image + our encoder %.1f ms, "
        "capture_screen_png %.1f ms (%zu B PNG, data URL made too)\n",
        screen, plain * 1e3, plain_bytes, same * 1e3, ours * 1e3, our_bytes);
    std::printf("screenshot %s: ratio %.2f against plain get-image + libpng level 1 SUB (goal <= 0.80)\n", screen,
                ours / plain);
    std::printf("screenshot %s: PNG bytes ratio %.2f against plain (goal <= 1.30)\n", screen,
                static_cast<double>(our_bytes) / static_cast<double>(plain_bytes));
    std::printf("screenshot %s: ratio %.2f against get-image + the same encoder (goal <= 1.30)\n", screen, ours / same);
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "capture_bench: needs an X server (run under tools/test-env.sh)\n");
        return 1;
    }
    measure("empty");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    varn::testing_x::show_picture(c, varn::bench::busy_desktop(s->width_in_pixels, s->height_in_pixels));
    measure("busy");
    xcb_disconnect(c);
    return 0;
}
