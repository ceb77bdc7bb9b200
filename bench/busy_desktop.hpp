/*
 * Paints a w by h screen into a row-major vector of 0xRRGGBB words, each stage drawing over the
 * one before: a colour ramp everywhere, a light and a dark panel of glyph text, each with a title
 * bar, a noisy wave area, and a taskbar of twelve buttons. The generator has a fixed seed, and the
 * text lambda draws its line lengths, spaces and glyphs from it, so equal sizes give equal
 * pictures, but reordering the stages changes them. Shapes sit at fixed coordinates and are
 * clipped only at the right and bottom edges.
 */
#pragma once
// A busy desktop for the screenshot benchmarks: panels, lines of glyph-like
// text, a ramp and a noisy photo-like area.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace varn::bench {

inline std::vector<std::uint32_t> busy_desktop(int w, int h) {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    std::mt19937 rng(7);
    auto fill = [&](int x0, int y0, int ww, int hh, std::uint32_t c) {
        for (int y = y0; y < std::min(h, y0 + hh); ++y)
            for (int x = x0; x < std::min(w, x0 + ww); ++x) px[static_cast<std::size_t>(y) * w + x] = c;
    };
    // Red follows x and green follows y across the whole width and height, with blue fixed; at w =
    // 1920 the middle column x = 960 gets red 960*255/1920 = 127.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<std::size_t>(y) * w + x] =
                (static_cast<std::uint32_t>(x * 255 / w) << 16) | (static_cast<std::uint32_t>(y * 255 / h) << 8) | 0x60;
    // Sixty 8x14 glyphs with anti-aliased edges, reused as text is.
    std::vector<std::vector<std::uint8_t>> glyphs(60, std::vector<std::uint8_t>(8 * 14));
    for (auto& g : glyphs)
        for (auto& v : g) {
            // Six in ten coverage values are 0 (paper), two in ten are 255 (full ink), and the
            // rest are a random partial level, the anti-aliased edge.
            const unsigned r = rng() % 10;
            v = r < 6 ? 0 : r < 8 ? 255 : static_cast<std::uint8_t>(rng());
        }
    auto text = [&](int x0, int y0, int ww, int hh, std::uint32_t fg, std::uint32_t bg) {
        fill(x0, y0, ww, hh, bg);
        for (int ly = y0 + 6; ly + 14 < y0 + hh; ly += 20) {
            // A line stops short of the panel's right side by 16 plus up to a third of the width:
            // for ww = 1100 it ends between 718 and 1084 pixels in.
            const int len = ww - 16 - static_cast<int>(rng() % static_cast<unsigned>(ww / 3 + 1));
            for (int x = x0 + 8; x + 8 < x0 + len; x += 8) {
                if (rng() % 7 == 0) continue;  // a space
                const auto& g = glyphs[rng() % glyphs.size()];
                for (int gy = 0; gy < 14; ++gy)
                    for (int gx = 0; gx < 8; ++gx) {
                        const int a = g[static_cast<std::size_t>(gy * 8 + gx)];
                        if (!a || ly + gy >= h || x + gx >= w) continue;
                        std::uint32_t o = 0;
                        for (int s = 0; s < 24; s += 8) {
                            const int cf = static_cast<int>((fg >> s) & 255), cb = static_cast<int>((bg >> s) & 255);
                            // Blends each channel by coverage a: foreground 0x20 over background
                            // 0xff at a = 128 gives (32*128 + 255*127) / 255 = 143.
                            o |= static_cast<std::uint32_t>((cf * a + cb * (255 - a)) / 255) << s;
                        }
                        px[static_cast<std::size_t>(ly + gy) * w + x + gx] = o;
                    }
            }
        }
    };
    text(100, 80, 1100, 800, 0x202020, 0xffffff);
    fill(100, 50, 1100, 30, 0x3c3f41);
    text(1250, 120, 600, 500, 0xd0d0d0, 0x1e1e1e);
    fill(1250, 90, 600, 30, 0x2b2b2b);
    for (int y = 650; y < std::min(h, 1000); ++y)
        for (int x = 1250; x < std::min(w, 1850); ++x) {
            const double v = 128 + 60 * std::sin(x * 0.03) * std::cos(y * 0.02);
            const int n = static_cast<int>(rng() % 24);
            const auto r = static_cast<std::uint32_t>(std::min(255, static_cast<int>(v) + n));
            const auto g = static_cast<std::uint32_t>(std::min(255, static_cast<int>(v * 0.8) + n));
            const auto b = static_cast<std::uint32_t>(std::min(255, static_cast<int>(v * 0.5) + n));
            px[static_cast<std::size_t>(y) * w + x] = (r << 16) | (g << 8) | b;
        }
    fill(0, h - 40, w, 40, 0x303030);
    // Each button adds 0x101, which raises green and blue by one per button without a carry, so
    // the twelfth button is 0x508bcb.
    for (int i = 0; i < 12; ++i) fill(10 + i * 50, h - 36, 40, 32, 0x5080c0 + static_cast<std::uint32_t>(i) * 0x101);
    return px;
}

}  // namespace varn::bench
