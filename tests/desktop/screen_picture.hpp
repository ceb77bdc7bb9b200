#pragma once
// A picture over the whole screen: a window outside the window manager whose
// background is a pixmap, so the server itself repaints it when exposed.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace varn::testing_x {

// Shows `px` (0xRRGGBB, the screen's size) over the whole screen; gives the window.
inline xcb_window_t show_picture(xcb_connection_t* c, const std::vector<std::uint32_t>& px) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    for (int y = 0; y < h; y += 32) {
        const int rows = std::min(32, h - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, s->root_depth,
                      static_cast<std::uint32_t>(w * rows * 4),
                      reinterpret_cast<const std::uint8_t*>(px.data() + static_cast<std::size_t>(y) * w));
    }
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {pixmap, 1u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pixmap);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: all of it is done
    return win;
}

}  // namespace varn::testing_x
