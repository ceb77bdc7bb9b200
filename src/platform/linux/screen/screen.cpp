/*
 * Reads the X server's state over XCB: the primary monitor's rectangle, the pointer position, and
 * the top-level windows in stacking order, each with its title, state and frame. It can also
 * capture the primary monitor as a PNG, and it can read or request the active window. Each public
 * function opens its own Connection, which finds the default screen and tries to load the EWMH
 * atoms; the helpers take that Connection and fall back to core or ICCCM requests where EWMH is
 * unavailable. A capture goes from get_image to packed RGB bytes via the visual's channel masks,
 * then through encode_png_rgb, which writes into a string through write_png.
 */
#include "platform/linux/screen/screen.hpp"

#include <png.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace varn::platform {
namespace {

// Owns an XCB reply, which libxcb allocates with malloc for the caller to free; a null reply
// (failed request) is held as an empty pointer and never freed.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

// One connection with its EWMH atoms; closed when it goes out of scope.
class Connection {
public:
    Connection() {
        // A null display name takes the DISPLAY environment variable, and screen_number_ receives
        // the screen it names.
        conn_ = xcb_connect(nullptr, &screen_number_);
        // Returning here leaves screen_ null, so ok() is false; the destructor still disconnects
        // any non-null conn_.
        if (!conn_ || xcb_connection_has_error(conn_)) return;
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        auto it = xcb_setup_roots_iterator(setup);
        // Steps to the screen the display named, stopping early if the server lists fewer roots.
        for (int i = 0; i < screen_number_ && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return;
        screen_ = it.data;
        // If the EWMH atoms cannot be read, ewmh_ok_ stays false and ewmh() returns nullptr, which
        // sends every helper to its fallback.
        ewmh_ok_ = xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr) != 0;
    }
    ~Connection() {
        if (ewmh_ok_) xcb_ewmh_connection_wipe(&ewmh_);
        if (conn_) xcb_disconnect(conn_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return conn_ && !xcb_connection_has_error(conn_) && screen_; }
    xcb_connection_t* get() const { return conn_; }
    // root() and screen() dereference screen_, so they are only valid after ok() is true.
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t* screen() const { return screen_; }
    xcb_ewmh_connection_t* ewmh() { return ewmh_ok_ ? &ewmh_ : nullptr; }

private:
    xcb_connection_t* conn_ = nullptr;
    int screen_number_ = 0;
    xcb_screen_t* screen_ = nullptr;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmh_ok_ = false;
};

// The primary monitor from RandR; the whole root window where RandR names none.
Rect primary_monitor(Connection& c) {
    // Used whenever RandR gives no usable primary output, including when the RandR requests fail
    // and return null.
    Rect whole{0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels};
    auto* conn = c.get();
    auto primary = reply(xcb_randr_get_output_primary_reply(conn, xcb_randr_get_output_primary(conn, c.root()), nullptr));
    // A CRTC that is NONE (output not driven) or reports zero width or height yields nothing, and
    // the caller falls back to the whole screen.
    auto crtc_rect = [&](xcb_randr_crtc_t crtc) -> std::optional<Rect> {
        if (crtc == XCB_NONE) return std::nullopt;
        auto info = reply(xcb_randr_get_crtc_info_reply(conn, xcb_randr_get_crtc_info(conn, crtc, XCB_CURRENT_TIME), nullptr));
        if (!info || info->width == 0 || info->height == 0) return std::nullopt;
        return Rect{info->x, info->y, info->width, info->height};
    };
    if (primary && primary->output != XCB_NONE) {
        auto out = reply(xcb_randr_get_output_info_reply(
            conn, xcb_randr_get_output_info(conn, primary->output, XCB_CURRENT_TIME), nullptr));
        if (out) {
            if (auto r = crtc_rect(out->crtc)) return *r;
        }
    }
    return whole;
}

// Each byte below 0x80 is copied, and every other byte becomes two UTF-8 bytes, because Latin-1
// maps straight onto code points U+0000 to U+00FF.
std::string latin1_to_utf8(const char* p, int len) {
    std::string out;
    for (int i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // For 0xE9: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9, giving C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Prefers _NET_WM_NAME, already UTF-8, then WM_NAME read as Latin-1; if neither can be read, the
// result is an empty string.
std::string window_title(Connection& c, xcb_window_t w) {
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_utf8_strings_reply_t name;
        if (xcb_ewmh_get_wm_name_reply(e, xcb_ewmh_get_wm_name(e, w), &name, nullptr)) {
            // Built from strings_len so the title does not rely on the reply being NUL-terminated.
            std::string title(name.strings, name.strings_len);
            xcb_ewmh_get_utf8_strings_reply_wipe(&name);
            return title;
        }
    }
    xcb_icccm_get_text_property_reply_t prop;
    if (xcb_icccm_get_wm_name_reply(c.get(), xcb_icccm_get_wm_name(c.get(), w), &prop, nullptr)) {
        std::string title = latin1_to_utf8(prop.name, static_cast<int>(prop.name_len));
        xcb_icccm_get_text_property_reply_wipe(&prop);
        return title;
    }
    return {};
}

bool is_iconic(Connection& c, xcb_window_t w) {
    auto* conn = c.get();
    // only_if_exists is 1, so no atom is created; if no client ever interned WM_STATE, the reply
    // holds XCB_NONE and this check is skipped.
    xcb_intern_atom_cookie_t ck = xcb_intern_atom(conn, 1, 8, "WM_STATE");
    auto atom = reply(xcb_intern_atom_reply(conn, ck, nullptr));
    if (atom && atom->atom != XCB_NONE) {
        // Asks for two 32-bit words of a property whose type is WM_STATE itself, and reads the
        // first word only if at least 4 bytes came back.
        auto prop = reply(xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, atom->atom, atom->atom, 0, 2), nullptr));
        if (prop && xcb_get_property_value_length(prop.get()) >= 4) {
            const auto state = *static_cast<const std::uint32_t*>(xcb_get_property_value(prop.get()));
            if (state == XCB_ICCCM_WM_STATE_ICONIC) return true;
        }
    }
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_atoms_reply_t states;
        if (xcb_ewmh_get_wm_state_reply(e, xcb_ewmh_get_wm_state(e, w), &states, nullptr)) {
            bool hidden = false;
            // Scans every atom instead of returning early, so the reply is always wiped before the
            // result is used.
            for (std::uint32_t i = 0; i < states.atoms_len; ++i) hidden |= states.atoms[i] == e->_NET_WM_STATE_HIDDEN;
            xcb_ewmh_get_atoms_reply_wipe(&states);
            if (hidden) return true;
        }
    }
    return false;
}

// Gives nullopt when the window has gone since it was listed, is input-only, or cannot be
// translated to root coordinates.
std::optional<TopLevelWindow> read_window(Connection& c, xcb_window_t w) {
    auto* conn = c.get();
    auto attrs = reply(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
    auto geom = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
    if (!attrs || !geom) return std::nullopt;  // gone meanwhile
    if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
    // Geometry is relative to the parent, which may be a window manager's frame, so the client's
    // origin is translated to root coordinates instead.
    auto pos = reply(xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, c.root(), 0, 0), nullptr));
    if (!pos) return std::nullopt;
    TopLevelWindow out;
    out.id = w;
    out.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    out.iconic = is_iconic(c, w);
    out.title = window_title(c, w);
    // The client area in root coordinates, grown by the frame the window
    // manager drew around it, so the rectangle is the whole window on screen.
    std::int32_t left = 0, right = 0, top = 0, bottom = 0;
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_extents_reply_t ext;
        if (xcb_ewmh_get_frame_extents_reply(e, xcb_ewmh_get_frame_extents(e, w), &ext, nullptr)) {
            left = static_cast<std::int32_t>(ext.left);
            right = static_cast<std::int32_t>(ext.right);
            top = static_cast<std::int32_t>(ext.top);
            bottom = static_cast<std::int32_t>(ext.bottom);
        }
    }
    // Example: client at (100,50) sized 800x600 with extents left 2, right 2, top 30, bottom 2
    // gives a frame at (98,20) sized 804x632. Without EWMH or extents, the frame is just the
    // client area.
    out.frame = Rect{pos->dst_x - left, pos->dst_y - top, geom->width + left + right, geom->height + top + bottom};
    return out;
}

// Top-level client windows, bottom to top.
std::vector<xcb_window_t> stacking_order(Connection& c) {
    std::vector<xcb_window_t> order;
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_windows_reply_t list;
        // _NET_CLIENT_LIST_STACKING is listed bottom to top; the root-children fallback below is
        // in the server's stacking order, also bottom to top.
        if (xcb_ewmh_get_client_list_stacking_reply(e, xcb_ewmh_get_client_list_stacking(e, 0), &list, nullptr)) {
            order.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
            return order;
        }
    }
    // No window manager: the root's children are the top-level windows.
    auto tree = reply(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
    if (tree) {
        const auto* kids = xcb_query_tree_children(tree.get());
        order.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    return order;
}

// libpng's write callback: it appends each chunk to the std::string that encode_png_rgb registered
// as the I/O pointer.
void write_png(png_structp png, png_bytep data, png_size_t len) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

std::expected<ScreenScan, std::string> scan_screen() {
    Connection c;
    if (!c.ok()) return std::unexpected("cannot connect to the X server");
    ScreenScan scan;
    scan.primary = primary_monitor(c);
    auto ptr = reply(xcb_query_pointer_reply(c.get(), xcb_query_pointer(c.get(), c.root()), nullptr));
    if (ptr) {
        scan.cursor_x = ptr->root_x;
        scan.cursor_y = ptr->root_y;
    }
    auto order = stacking_order(c);
    scan.windows.reserve(order.size());
    // Walks the list in reverse so scan.windows runs from top to bottom; windows that read_window
    // rejects are skipped silently.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (auto w = read_window(c, *it)) scan.windows.push_back(std::move(*w));
    }
    // Failed replies along the way are just skipped, but a connection that broke during the scan
    // fails the whole scan.
    if (xcb_connection_has_error(c.get())) return std::unexpected("the X server connection failed");
    return scan;
}

// Expects height rows of width*3 bytes, tightly packed RGB. It returns an empty string on any
// libpng failure, and callers read empty as an error.
std::string encode_png_rgb(const std::uint8_t* rgb, int width, int height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return out;
    }
    // libpng long-jumps here on an error; any partial output is dropped by returning a fresh empty
    // string.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_png, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Screens are large and mostly flat: fast compression with the SUB filter
    // keeps a 1080p shot well under 100 ms at a small size.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // The row offset y*width*3 is computed in size_t so large images do not overflow int.
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<std::size_t>(y) * width * 3));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::expected<std::string, std::string> capture_primary_png() {
    Connection c;
    if (!c.ok()) return std::unexpected("cannot connect to the X server");
    const Rect r = primary_monitor(c);
    if (r.width <= 0 || r.height <= 0) return std::unexpected("the primary monitor has no size");
    auto* conn = c.get();
    xcb_generic_error_t* err = nullptr;
    // Requests all planes (~0u) of the monitor's area of the root window in Z format; any error
    // reply is freed below.
    auto img = reply(xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), static_cast<std::int16_t>(r.x),
                      static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                      static_cast<std::uint16_t>(r.height), ~0u),
        &err));
    if (!img) {
        std::free(err);
        return std::unexpected("the X server refused to give the screen image");
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    int bpp = 0;
    // Bits per pixel come from the pixmap format whose depth matches the image; with no match bpp
    // stays 0 and is rejected below.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == img->depth) bpp = f.data->bits_per_pixel;
    }
    // Find the visual's channel masks.
    std::uint32_t rmask = 0xff0000, gmask = 0x00ff00, bmask = 0x0000ff;
    for (auto d = xcb_screen_allowed_depths_iterator(c.screen()); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == img->visual) {
                rmask = v.data->red_mask;
                gmask = v.data->green_mask;
                bmask = v.data->blue_mask;
            }
        }
    }
    if (bpp != 32 && bpp != 24) return std::unexpected("unsupported screen pixel format");
    // Counts a mask's trailing zero bits, e.g. 0x00ff00 gives 8 and 0xff0000 gives 16; a zero mask
    // gives 0.
    const auto shift_of = [](std::uint32_t mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    const int rs = shift_of(rmask), gs = shift_of(gmask), bs = shift_of(bmask);
    const auto* data = xcb_get_image_data(img.get());
    const std::size_t bytes_pp = static_cast<std::size_t>(bpp / 8);
    const std::size_t unit = setup->bitmap_format_scanline_pad;
    std::size_t stride = static_cast<std::size_t>(r.width) * bytes_pp;
    // Rounds each row up to the server's scanline pad. Example: width 1366 at 3 bytes is 4098
    // bytes; with a 32-bit pad, 32784 bits round up to 32800, so the stride is 4100 bytes.
    stride = (stride * 8 + unit - 1) / unit * unit / 8;
    // Ensures every row read below lies inside the reply's data.
    if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < stride * static_cast<std::size_t>(r.height)) {
        return std::unexpected("the screen image is incomplete");
    }
    const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(r.width) * r.height * 3);
    auto* out = rgb.data();
    for (int y = 0; y < r.height; ++y) {
        const auto* row = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < r.width; ++x) {
            const auto* px = row + static_cast<std::size_t>(x) * bytes_pp;
            std::uint32_t v = 0;
            if (msb) {
                for (std::size_t k = 0; k < bytes_pp; ++k) v = (v << 8) | px[k];
            } else {
                // Assembles the pixel value in the server's byte order: LSB-first bytes 10 20 30
                // 00 give 0x00302010, the last byte being most significant.
                for (std::size_t k = bytes_pp; k-- > 0;) v = (v << 8) | px[k];
            }
            *out++ = static_cast<std::uint8_t>((v & rmask) >> rs);
            *out++ = static_cast<std::uint8_t>((v & gmask) >> gs);
            *out++ = static_cast<std::uint8_t>((v & bmask) >> bs);
        }
    }
    std::string png = encode_png_rgb(rgb.data(), r.width, r.height);
    // encode_png_rgb reports failure only by returning an empty string.
    if (png.empty()) return std::unexpected("PNG encoding failed");
    return png;
}

std::optional<std::uint32_t> active_window() {
    Connection c;
    // Needs EWMH, because _NET_ACTIVE_WINDOW has no core-protocol equivalent; a reported XCB_NONE
    // also becomes nullopt.
    if (!c.ok() || !c.ewmh()) return std::nullopt;
    xcb_window_t w = XCB_NONE;
    if (!xcb_ewmh_get_active_window_reply(c.ewmh(), xcb_ewmh_get_active_window(c.ewmh(), 0), &w, nullptr)) {
        return std::nullopt;
    }
    if (w == XCB_NONE) return std::nullopt;
    return w;
}

void activate_window(std::uint32_t id) {
    Connection c;
    if (!c.ok() || !c.ewmh()) return;
    // Source indication 2: a pager-like request, which window managers honour
    // without focus-stealing prevention.
    xcb_ewmh_request_change_active_window(c.ewmh(), 0, id, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_NONE);
    // The request is only buffered until now; flushing sends it before the Connection disconnects
    // at the end of scope.
    xcb_flush(c.get());
}

}  // namespace varn::platform
