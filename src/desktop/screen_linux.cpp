/*
 * Answers the screen header's questions over XCB. Each public call opens its own Connection, which
 * finds the default screen, loads the EWMH atoms only when first asked, and closes on return.
 * scan_screen combines RandR's primary monitor, the pointer and the stacking list, then reads each
 * window's attributes, geometry, frame extents, title and iconic state. grab_of works out from the
 * server's setup how the primary monitor's pixels are laid out. capture_primary_png fetches them
 * with GetImage; ScreenshotAhead instead keeps a memfd segment attached over MIT-SHM from prepare
 * until primary_png, and falls back to capture_primary_png.
 */
#include "desktop/screen.hpp"

#include "desktop/png_encoder.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace varn::desktop {
namespace {

// libxcb hands every reply over as malloc'd memory that the caller must free, so replies are held
// in a unique_ptr whose deleter is std::free.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* p) {
    // A null reply, which is what a failed request gives, makes an empty holder, so callers test
    // it like a pointer.
    return Reply<T>(p, &std::free);
}

// One connection with its EWMH atoms; closed when it goes out of scope.
class Connection {
public:
    Connection() {
        // A null display name makes xcb_connect use the DISPLAY environment variable and report
        // its default screen in screen_number_.
        conn_ = xcb_connect(nullptr, &screen_number_);
        if (!conn_ || xcb_connection_has_error(conn_)) return;
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        auto it = xcb_setup_roots_iterator(setup);
        // Steps the roots iterator to the default screen; if the setup lists fewer screens,
        // screen_ stays null and ok() reports false.
        for (int i = 0; i < screen_number_ && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return;
        screen_ = it.data;
    }
    ~Connection() {
        // The atoms are wiped only when their init succeeded, and before disconnecting, since they
        // belong to this connection.
        if (ewmh_ok_) xcb_ewmh_connection_wipe(&ewmh_);
        if (conn_) xcb_disconnect(conn_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return conn_ && !xcb_connection_has_error(conn_) && screen_; }
    xcb_connection_t* get() const { return conn_; }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t* screen() const { return screen_; }
    // The EWMH atoms on first use: a screenshot needs none of them.
    xcb_ewmh_connection_t* ewmh() {
        // ewmh_tried_ makes a failed init final for this connection, so later callers get null at
        // once instead of asking the server again.
        if (!ewmh_tried_ && ok()) {
            ewmh_tried_ = true;
            // Sends every atom request and then waits for all the replies; a nonzero result means
            // the atoms were filled in.
            ewmh_ok_ = xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr) != 0;
        }
        return ewmh_ok_ ? &ewmh_ : nullptr;
    }

private:
    xcb_connection_t* conn_ = nullptr;
    int screen_number_ = 0;
    xcb_screen_t* screen_ = nullptr;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmh_tried_ = false;
    bool ewmh_ok_ = false;
};

// The primary monitor from RandR; the whole root window where RandR names none.
Rect primary_monitor(Connection& c) {
    // The fallback is the whole root window, e.g. 3840x1080 for two 1920x1080 monitors side by
    // side.
    Rect whole{0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels};
    auto* conn = c.get();
    auto primary =
        reply(xcb_randr_get_output_primary_reply(conn, xcb_randr_get_output_primary(conn, c.root()), nullptr));
    auto crtc_rect = [&](xcb_randr_crtc_t crtc) -> std::optional<Rect> {
        // An output that is not driven by any CRTC, such as a disconnected one, has no rectangle.
        if (crtc == XCB_NONE) return std::nullopt;
        auto info =
            reply(xcb_randr_get_crtc_info_reply(conn, xcb_randr_get_crtc_info(conn, crtc, XCB_CURRENT_TIME), nullptr));
        // A CRTC that reports a zero width or height is treated as off, and the root window is
        // used.
        if (!info || info->width == 0 || info->height == 0) return std::nullopt;
        return Rect{info->x, info->y, info->width, info->height};
    };
    // Primary output, then its CRTC, then the CRTC's geometry: e.g. a primary monitor to the right
    // of a 1920-wide one gives Rect{1920, 0, 1920, 1080}.
    if (primary && primary->output != XCB_NONE) {
        auto out = reply(xcb_randr_get_output_info_reply(
            conn, xcb_randr_get_output_info(conn, primary->output, XCB_CURRENT_TIME), nullptr));
        if (out) {
            if (auto r = crtc_rect(out->crtc)) return *r;
        }
    }
    return whole;
}

// Each Latin-1 byte is its own code point, so bytes below 0x80 are copied and the rest become two
// UTF-8 bytes.
std::string latin1_to_utf8(const char* p, int len) {
    std::string out;
    for (int i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Worked example: 0xE9 becomes 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9, the UTF-8
            // encoding of U+00E9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string window_title(Connection& c, xcb_window_t w) {
    // _NET_WM_NAME, which is already UTF-8, is preferred; the ICCCM WM_NAME is read only when
    // there is no EWMH or the window has none.
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_utf8_strings_reply_t name;
        if (xcb_ewmh_get_wm_name_reply(e, xcb_ewmh_get_wm_name(e, w), &name, nullptr)) {
            // strings_len bounds the copy, since the property value need not end in a NUL.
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
    // A window with neither name property gets an empty title.
    return {};
}

bool is_iconic(Connection& c, xcb_window_t w) {
    auto* conn = c.get();
    // only_if_exists is 1, so the atom is not created; if no client ever set WM_STATE the reply's
    // atom is XCB_NONE and that check is skipped.
    xcb_intern_atom_cookie_t ck = xcb_intern_atom(conn, 1, 8, "WM_STATE");
    auto atom = reply(xcb_intern_atom_reply(conn, ck, nullptr));
    if (atom && atom->atom != XCB_NONE) {
        auto prop =
            reply(xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, atom->atom, atom->atom, 0, 2), nullptr));
        // The value length is in bytes, so at least 4 bytes means the 32-bit state field is
        // present.
        if (prop && xcb_get_property_value_length(prop.get()) >= 4) {
            const auto state = *static_cast<const std::uint32_t*>(xcb_get_property_value(prop.get()));
            if (state == XCB_ICCCM_WM_STATE_ICONIC) return true;
        }
    }
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_atoms_reply_t states;
        if (xcb_ewmh_get_wm_state_reply(e, xcb_ewmh_get_wm_state(e, w), &states, nullptr)) {
            bool hidden = false;
            // Scans every atom in _NET_WM_STATE for the hidden state, a second sign of
            // minimisation when WM_STATE says otherwise.
            for (std::uint32_t i = 0; i < states.atoms_len; ++i) hidden |= states.atoms[i] == e->_NET_WM_STATE_HIDDEN;
            xcb_ewmh_get_atoms_reply_wipe(&states);
            if (hidden) return true;
        }
    }
    return false;
}

std::optional<TopLevelWindow> read_window(Connection& c, xcb_window_t w) {
    auto* conn = c.get();
    // Both requests go out before either reply is waited for, so the two round trips overlap.
    auto attrs = reply(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
    auto geom = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
    if (!attrs || !geom) return std::nullopt;  // gone meanwhile
    // An InputOnly window draws nothing, so it is never part of what can be seen or captured.
    if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
    auto pos =
        reply(xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, c.root(), 0, 0), nullptr));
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
    // Worked example: a client at root (100,50), 800x600, with extents left 2, right 2, top 30,
    // bottom 2 gives Rect{98, 20, 804, 632}.
    out.frame = Rect{pos->dst_x - left, pos->dst_y - top, geom->width + left + right, geom->height + top + bottom};
    return out;
}

// Top-level client windows, bottom to top.
std::vector<xcb_window_t> stacking_order(Connection& c) {
    std::vector<xcb_window_t> order;
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_windows_reply_t list;
        // _NET_CLIENT_LIST_STACKING lists the managed clients bottom to top, matching this
        // function's order.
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
        // QueryTree gives the root's children in stacking order, bottom first, so both sources
        // come out in the same order.
        order.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    return order;
}

}  // namespace

std::expected<ScreenScan, std::string> scan_screen() {
    Connection c;
    // Each scan opens its own connection, so no X state is shared between calls or threads.
    if (!c.ok()) return std::unexpected("cannot connect to the X server");
    ScreenScan scan;
    scan.primary = primary_monitor(c);
    auto ptr = reply(xcb_query_pointer_reply(c.get(), xcb_query_pointer(c.get(), c.root()), nullptr));
    // Without a pointer reply, cursor_x and cursor_y stay empty rather than being set to zero.
    if (ptr) {
        scan.cursor_x = ptr->root_x;
        scan.cursor_y = ptr->root_y;
    }
    auto order = stacking_order(c);
    scan.windows.reserve(order.size());
    // Walks bottom-to-top backwards so the windows come out front to back; a window that fails to
    // read is left out rather than failing the scan.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (auto w = read_window(c, *it)) scan.windows.push_back(std::move(*w));
    }
    // Failed requests only produce null replies, so a broken connection is caught once at the end
    // instead of after every request.
    if (xcb_connection_has_error(c.get())) return std::unexpected("the X server connection failed");
    return scan;
}

namespace {

// How the primary monitor's pixels come from the server.
struct Grab {
    // The primary monitor's rectangle in root coordinates: the part of the root window that is
    // read.
    Rect area;
    std::uint8_t depth = 0;
    PixelFormat format;
    // Bytes per scanline, including the padding the server adds to each row.
    std::size_t stride = 0;
    std::size_t bytes() const { return stride * static_cast<std::size_t>(area.height); }
};

std::expected<Grab, std::string> grab_of(Connection& c) {
    Grab g;
    g.area = primary_monitor(c);
    // A zero-sized area could come only from a root window reporting no size, and GetImage would
    // fail on it.
    if (g.area.width <= 0 || g.area.height <= 0) return std::unexpected("the primary monitor has no size");
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    g.depth = c.screen()->root_depth;
    std::size_t pad_bits = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        // The pixmap format of the root depth decides how many bits a pixel takes and how rows are
        // padded.
        if (f.data->depth == g.depth) {
            g.format.bytes_per_pixel = f.data->bits_per_pixel / 8;
            pad_bits = f.data->scanline_pad;
            // A pixel that does not fill whole bytes gets 0 bytes per pixel, which the check below
            // refuses.
            if (f.data->bits_per_pixel % 8 != 0) g.format.bytes_per_pixel = 0;
        }
    }
    if (g.format.bytes_per_pixel != 3 && g.format.bytes_per_pixel != 4)
        return std::unexpected("unsupported screen pixel format");
    bool visual_found = false;
    for (auto d = xcb_screen_allowed_depths_iterator(c.screen()); d.rem && !visual_found; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            // Only the root visual's masks describe the root window's pixels; other visuals of the
            // same depth may differ.
            if (v.data->visual_id == c.screen()->root_visual) {
                g.format.red_mask = v.data->red_mask;
                g.format.green_mask = v.data->green_mask;
                g.format.blue_mask = v.data->blue_mask;
                visual_found =
                    v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR || v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR;
                break;
            }
        }
    }
    if (!visual_found) return std::unexpected("unsupported screen pixel format");
    g.format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    // A missing padding value, or one that is not whole bytes, falls back to 32 bits.
    if (pad_bits == 0 || pad_bits % 8 != 0) pad_bits = 32;
    g.stride = static_cast<std::size_t>(g.area.width) * static_cast<std::size_t>(g.format.bytes_per_pixel);
    // Rounds the row up to the padding: width 1366 at 3 bytes is 4098 bytes, (32784 + 31) / 32 *
    // 32 / 8 gives 4100.
    g.stride = (g.stride * 8 + pad_bits - 1) / pad_bits * pad_bits / 8;
    return g;
}

std::expected<std::string, std::string> encoded(const std::uint8_t* pixels, const Grab& g) {
    std::string png = encode_png(pixels, g.area.width, g.area.height, g.stride, g.format);
    // encode_png reports failure with an empty string, which becomes an error here.
    if (png.empty()) return std::unexpected("PNG encoding failed");
    return png;
}

}  // namespace

std::expected<std::string, std::string> capture_primary_png() {
    Connection c;
    if (!c.ok()) return std::unexpected("cannot connect to the X server");
    auto g = grab_of(c);
    if (!g) return std::unexpected(g.error());
    const Rect& r = g->area;
    xcb_generic_error_t* err = nullptr;
    auto img = reply(
        xcb_get_image_reply(c.get(),
                            xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), static_cast<std::int16_t>(r.x),
                                          static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                                          static_cast<std::uint16_t>(r.height), ~0u),
                            &err));
    // The error details are not used; a null reply alone marks the failure, and freeing a null
    // error does nothing.
    std::free(err);
    // A depth other than the root's would mean a pixel layout other than the one in the Grab.
    if (!img || img->depth != g->depth) return std::unexpected("the X server refused to give the screen image");
    // The data must hold at least stride times height bytes, since the encoder reads that many.
    if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < g->bytes())
        return std::unexpected("the screen image is incomplete");
    return encoded(xcb_get_image_data(img.get()), *g);
}

// From prepare to the screenshot: the segment, and the connection it is
// attached on (closing it would detach the segment).
struct ScreenshotAhead::State {
    Connection c;
    xcb_shm_seg_t segment = 0;
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;

    State() = default;
    ~State() {
        // Detaching needs the connection still open; members are destroyed after this body, so c
        // closes only after the detach.
        if (segment && c.ok()) xcb_shm_detach(c.get(), segment);
        if (pixels) munmap(pixels, size);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Whether the server takes a segment as a file descriptor (MIT-SHM 1.2).
    bool shares_memory() {
        auto version = reply(xcb_shm_query_version_reply(c.get(), xcb_shm_query_version(c.get()), nullptr));
        // Version 1.2 or later is required, because the segment is handed over as a file
        // descriptor with attach_fd.
        return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    }
    bool attach(std::size_t bytes) {
        // A memfd is anonymous memory with a descriptor the server can map, so no named file is
        // left behind.
        const int fd = memfd_create("varn-screenshot", MFD_CLOEXEC);
        if (fd < 0) return false;
        // If ftruncate fails, mmap is skipped and the same cleanup runs as for a failed mapping.
        void* map = ftruncate(fd, static_cast<off_t>(bytes)) == 0
                        ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : MAP_FAILED;
        if (map == MAP_FAILED) {
            close(fd);
            return false;
        }
        // pixels and size are set before the attach request, so the destructor unmaps the memory
        // even if the server refuses it.
        pixels = static_cast<std::uint8_t*>(map);
        size = bytes;
        const xcb_shm_seg_t id = xcb_generate_id(c.get());
        // The connection takes the descriptor and closes it once sent.
        xcb_generic_error_t* err = xcb_request_check(c.get(), xcb_shm_attach_fd_checked(c.get(), id, fd, 0));
        if (err) {
            std::free(err);
            return false;
        }
        segment = id;
        return true;
    }
    // The primary monitor into the segment, which must fit it.
    std::expected<Grab, std::string> grab() {
        auto g = grab_of(c);
        if (!g) return std::unexpected(g.error());
        // The segment was sized for the monitor as it was at prepare; a mode change since then
        // makes the sizes differ and gives an error.
        if (g->bytes() != size) return std::unexpected("the screen changed its size");
        const Rect& r = g->area;
        xcb_generic_error_t* err = nullptr;
        auto img = reply(xcb_shm_get_image_reply(
            c.get(),
            xcb_shm_get_image(c.get(), c.root(), static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                              static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
            &err));
        std::free(err);
        // The reply's size is the number of bytes the server wrote into the segment, so it must
        // cover the whole grab.
        if (!img || img->depth != g->depth || img->size < g->bytes())
            return std::unexpected("the X server refused to give the screen image");
        return *g;
    }
};

ScreenshotAhead::ScreenshotAhead() = default;
ScreenshotAhead::~ScreenshotAhead() = default;

void ScreenshotAhead::prepare() {
    auto state = std::make_unique<State>();
    // A failed connection, or a server without MIT-SHM 1.2 such as a remote display, leaves state_
    // untouched.
    if (!state->c.ok() || !state->shares_memory()) return;
    auto g = grab_of(state->c);
    // The segment is sized from a grab taken now; primary_png later checks that the screen still
    // has this size.
    if (!g || !state->attach(g->bytes())) return;
    // A first screenshot into the new segment, thrown away: the server and
    // this process touch its pages now rather than in the one that counts.
    if (!state->grab()) return;
    // volatile keeps the compiler from dropping this loop, which reads one byte per 4096-byte page
    // so this process touches every page.
    volatile std::uint8_t sum = 0;
    for (std::size_t at = 0; at < state->size; at += 4096) sum = sum + state->pixels[at];
    // The state is built and warmed without the lock, so primary_png is never blocked by it. A
    // prepare that fails returns before this point and leaves any earlier state in place.
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

std::expected<std::string, std::string> ScreenshotAhead::primary_png() {
    std::unique_ptr<State> state;
    {
        std::lock_guard lock(mutex_);
        // The state is taken out under the lock, so each prepared segment serves at most one
        // screenshot and a concurrent prepare can install a new one.
        state = std::move(state_);
    }
    if (state) {
        // The pixels are read straight from the mapped segment, with the stride and format of the
        // fresh grab.
        if (auto g = state->grab()) return encoded(state->pixels, *g);
    }
    // Nothing readied, or the screen changed its size since, or the
    // connection broke: as any screenshot.
    state.reset();
    return capture_primary_png();
}

std::optional<std::uint32_t> active_window() {
    Connection c;
    // Without a window manager's EWMH atoms there is no _NET_ACTIVE_WINDOW to read.
    if (!c.ok() || !c.ewmh()) return std::nullopt;
    xcb_window_t w = XCB_NONE;
    // The active window is read from the first screen's root, index 0 of the EWMH screens.
    if (!xcb_ewmh_get_active_window_reply(c.ewmh(), xcb_ewmh_get_active_window(c.ewmh(), 0), &w, nullptr)) {
        return std::nullopt;
    }
    // A window manager can set _NET_ACTIVE_WINDOW to none when nothing has the focus; that is
    // reported as no window.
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
    // The request is only queued until this flush; the Connection then disconnects as the function
    // returns.
    xcb_flush(c.get());
}

}  // namespace varn::desktop
