/*
 * Checks how a hand-built screen scan becomes a capture layout: which windows stay as regions, how
 * their frames are clipped and shifted into primary-monitor coordinates, how the cursor is
 * clamped, and the exact JSON text of the result. It also checks which PNG data URLs
 * check_png_data_url accepts and which error text each refused one answers.
 */
#include "desktop/capture_layout.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace varn::desktop {
namespace {

using desktop::Rect;
using desktop::ScreenScan;
using desktop::TopLevelWindow;

// Every test window gets id 0 and is by default mapped and not iconified, so only the arguments a
// case changes matter.
TopLevelWindow win(std::string title, Rect frame, bool viewable = true, bool iconic = false) {
    return TopLevelWindow{0, std::move(title), frame, viewable, iconic};
}

TEST(CaptureLayout, WhichWindowsBecomeRegions) {
    ScreenScan scan;
    scan.primary = {0, 0, 1920, 1080};
    scan.windows = {
        win(" Editor ", {10, 20, 300, 200}),
        win(" \t ", {10, 20, 300, 200}),               // blank title
        win(" VARN Screenshot ", {0, 0, 1920, 1080}),  // the overlay itself
        win("varn screenshot", {0, 0, 1920, 1080}),    // other case: kept
        win("narrow", {100, 100, 79, 60}),
        win("smallest", {100, 100, 80, 60}),
        win("left edge", {-50, 10, 200, 100}),        // clipped to the screen
        win("right monitor", {1920, 0, 800, 600}),    // wholly off the primary
        win("bottom right", {1800, 1000, 400, 400}),  // 120 x 80 visible
        win("iconified", {0, 0, 500, 500}, true, true),
        win("unmapped", {0, 0, 500, 500}, false),
        win("\xE3\x80\x80\xE5\xBE\xAE\xE4\xBF\xA1\xE3\x80\x80", {0, 0, 500, 500}),  // U+3000 around a CJK title
    };
    // Kept regions, in scan order: the blank, exact-overlay, 79-wide, off-primary, iconified and
    // unmapped windows drop out; the different-case overlay title and the 80-wide window stay.
    auto layout = layout_from_scan(scan);
    ASSERT_TRUE(layout.has_value());
    // Clipping traced: "left edge" at x -50, width 200 becomes x 0, width 150; "bottom right" at
    // 1800+400 and 1000+400 is cut at 1920 and 1080 to 120 x 80. Titles are trimmed of tabs,
    // spaces and the full-width spaces alike.
    EXPECT_EQ(capture_layout_to_json_text(*layout),
              R"({"screenWidth":1920,"screenHeight":1080,"cursorX":0,"cursorY":0,"regions":[)"
              R"({"x":10,"y":20,"width":300,"height":200,"title":"Editor"},)"
              R"({"x":0,"y":0,"width":1920,"height":1080,"title":"varn screenshot"},)"
              R"({"x":100,"y":100,"width":80,"height":60,"title":"smallest"},)"
              R"({"x":0,"y":10,"width":150,"height":100,"title":"left edge"},)"
              R"({"x":1800,"y":1000,"width":120,"height":80,"title":"bottom right"},)"
              R"({"x":0,"y":0,"width":500,"height":500,"title":"微信"}]})");
}

TEST(CaptureLayout, PrimaryMonitorOffsetAndCursorClamp) {
    struct Case {
        std::optional<int> cx, cy;
        int want_x, want_y;
    } cases[] = {
        {std::nullopt, std::nullopt, 0, 0},  // pointer unreadable
        {-300, -5, 0, 0},                    // on a monitor left of / above the primary
        {5000, 5000, 1279, 1023},            // right of / below
        {1400, 100, 400, 100},
    };
    for (const auto& c : cases) {
        ScreenScan scan;
        // The primary starts at x 1000, so a cursor at 1400 lands on 400 and 5000 clamps to 1279
        // by 1023, the last pixel.
        scan.primary = {1000, 0, 1280, 1024};
        scan.cursor_x = c.cx;
        scan.cursor_y = c.cy;
        scan.windows = {win("on primary", {1000, 0, 200, 200}), win("on the left monitor", {0, 0, 900, 700})};
        auto layout = layout_from_scan(scan);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->cursorX, c.want_x);
        EXPECT_EQ(layout->cursorY, c.want_y);
        // The window at x 1000 becomes the single region at x 0; the one wholly on the left
        // monitor is dropped.
        ASSERT_EQ(layout->regions.size(), 1u);
        EXPECT_EQ(layout->regions[0].x, 0);
    }
    ScreenScan empty;
    // A zero width fails with kScreenSizeUnreadable; a readable size with no windows still gives a
    // layout with empty regions.
    empty.primary = {0, 0, 0, 1080};
    EXPECT_EQ(layout_from_scan(empty).error(), kScreenSizeUnreadable);
    empty.primary = {0, 0, 800, 600};
    EXPECT_EQ(capture_layout_to_json_text(*layout_from_scan(empty)),
              R"({"screenWidth":800,"screenHeight":600,"cursorX":0,"cursorY":0,"regions":[]})");
}

TEST(CaptureLayout, PngDataUrlCheck) {
    const std::string prefix(kPngDataUrlPrefix);
    // The limit is in decoded bytes: exactly kMaxImageBytes passes, one byte more fails.
    const std::string limit(kMaxImageBytes, 'x');
    struct Case {
        std::string url;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {prefix + util::base64_encode("\x89PNG"), nullptr},
        {prefix, nullptr},  // no bytes at all
        {"data:image/jpeg;base64," + util::base64_encode("jpg"), kDataUrlFormatInvalid},
        {"DATA:IMAGE/PNG;BASE64," + util::base64_encode("png"), kDataUrlFormatInvalid},
        {"data:image/png", kDataUrlFormatInvalid},
        {prefix + "iVBO\nRw==", kDataUrlUndecodable},
        {prefix + "Zg", kDataUrlUndecodable},    // pad characters missing
        {prefix + "Zh==", kDataUrlUndecodable},  // left-over bits
        {prefix + util::base64_encode(limit), nullptr},
        {prefix + util::base64_encode(limit + "y"), kDataUrlTooLarge},
    };
    for (const auto& c : cases) {
        auto r = check_png_data_url(c.url);
        if (c.error) {
            // Only the first 40 characters go into the message, since the largest URLs run to the
            // size limit.
            ASSERT_FALSE(r.has_value()) << c.url.substr(0, 40);
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << c.url.substr(0, 40);
        }
    }
}

}  // namespace
}  // namespace varn::desktop
