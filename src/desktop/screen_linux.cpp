#include "desktop/screen.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <isa-l/igzip_lib.h>
#include <xcb/xcb_icccm.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace varn::desktop {
namespace {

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
        conn_ = xcb_connect(nullptr, &screen_number_);
        if (!conn_ || xcb_connection_has_error(conn_)) return;
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        auto it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen_number_ && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return;
        screen_ = it.data;
    }
    ~Connection() {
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
        if (!ewmh_tried_ && ok()) {
            ewmh_tried_ = true;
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
    Rect whole{0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels};
    auto* conn = c.get();
    auto primary = reply(xcb_randr_get_output_primary_reply(conn, xcb_randr_get_output_primary(conn, c.root()), nullptr));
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

std::string latin1_to_utf8(const char* p, int len) {
    std::string out;
    for (int i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string window_title(Connection& c, xcb_window_t w) {
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_utf8_strings_reply_t name;
        if (xcb_ewmh_get_wm_name_reply(e, xcb_ewmh_get_wm_name(e, w), &name, nullptr)) {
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
    xcb_intern_atom_cookie_t ck = xcb_intern_atom(conn, 1, 8, "WM_STATE");
    auto atom = reply(xcb_intern_atom_reply(conn, ck, nullptr));
    if (atom && atom->atom != XCB_NONE) {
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
            for (std::uint32_t i = 0; i < states.atoms_len; ++i) hidden |= states.atoms[i] == e->_NET_WM_STATE_HIDDEN;
            xcb_ewmh_get_atoms_reply_wipe(&states);
            if (hidden) return true;
        }
    }
    return false;
}

std::optional<TopLevelWindow> read_window(Connection& c, xcb_window_t w) {
    auto* conn = c.get();
    auto attrs = reply(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
    auto geom = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
    if (!attrs || !geom) return std::nullopt;  // gone meanwhile
    if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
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
    out.frame = Rect{pos->dst_x - left, pos->dst_y - top, geom->width + left + right, geom->height + top + bottom};
    return out;
}

// Top-level client windows, bottom to top.
std::vector<xcb_window_t> stacking_order(Connection& c) {
    std::vector<xcb_window_t> order;
    if (auto* e = c.ewmh()) {
        xcb_ewmh_get_windows_reply_t list;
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

// ---- PNG encoding ----
//
// The image is cut into bands of rows. Each band is converted to RGB rows with
// the SUB filter, deflated as its own piece of one zlib stream (ended with a
// sync flush, so the pieces join byte-aligned) and written as one IDAT chunk;
// the bands run on several threads and the stream's Adler-32 is combined from
// theirs. Each thread's memory is taken before the threads start and given
// back after they end: freeing large blocks while threads run makes the
// kernel flush every core's address cache, which cost more than the work.
//
// Deflate is ISA-L's: at its level 1 it is several times faster than zlib's
// fastest level on screen images, for about a tenth more bytes. zlib gives
// the CRC-32 and joins the Adler-32 sums.

constexpr int kBandRows = 32;
constexpr unsigned kMaxEncodeThreads = 8;
// Rows filtered and handed to the compressor at once: small enough to stay
// in the cache.
constexpr int kChunkRows = 4;
// The fastest level that still looks for matches (0 only codes literals and
// runs, and makes text-rich screens a third larger).
constexpr int kDeflateLevel = 1;
constexpr std::size_t kDeflateLevelBuffer = ISAL_DEF_LVL1_DEFAULT;
constexpr std::uint8_t kFilterSub = 1;

int mask_shift(std::uint32_t mask) {
    return mask ? std::countr_zero(mask) : 0;
}

// One pixel row in the given format to 8-bit RGB.
class RowConverter {
public:
    explicit RowConverter(const PixelFormat& f)
        : f_(f),
          bgrx_(f.bytes_per_pixel == 4 && !f.msb_first && standard_masks(f)),
          rgb_(f.bytes_per_pixel == 3 && f.msb_first && standard_masks(f)),
          channels_{Channel(f.red_mask), Channel(f.green_mask), Channel(f.blue_mask)} {}

    void operator()(const std::uint8_t* src, std::uint8_t* rgb, int width) const {
        if (bgrx_) {
            for (int x = 0; x < width; ++x, src += 4, rgb += 3) {
                rgb[0] = src[2];
                rgb[1] = src[1];
                rgb[2] = src[0];
            }
        } else if (rgb_) {
            std::memcpy(rgb, src, static_cast<std::size_t>(width) * 3);
        } else {
            const auto bpp = static_cast<std::size_t>(f_.bytes_per_pixel);
            for (int x = 0; x < width; ++x, src += bpp) {
                std::uint32_t v = 0;
                if (f_.msb_first) {
                    for (std::size_t k = 0; k < bpp; ++k) v = (v << 8) | src[k];
                } else {
                    for (std::size_t k = bpp; k-- > 0;) v = (v << 8) | src[k];
                }
                for (const auto& c : channels_) *rgb++ = c(v);
            }
        }
    }

private:
    static bool standard_masks(const PixelFormat& f) {
        return f.red_mask == 0xff0000 && f.green_mask == 0x00ff00 && f.blue_mask == 0x0000ff;
    }

    // A channel of any width scaled to 8 bits: a deep channel keeps its top
    // bits, a shallow one is stretched over 0..255.
    struct Channel {
        explicit Channel(std::uint32_t channel_mask)
            : mask(channel_mask), shift(mask_shift(channel_mask)), bits(std::popcount(channel_mask)) {}
        std::uint8_t operator()(std::uint32_t v) const {
            const std::uint32_t c = (v & mask) >> shift;
            if (bits >= 8) return static_cast<std::uint8_t>(c >> (bits - 8));
            if (bits == 0) return 0;
            return static_cast<std::uint8_t>(c * 255 / ((1u << bits) - 1));
        }
        std::uint32_t mask;
        int shift, bits;
    };

    PixelFormat f_;
    bool bgrx_, rgb_;
    std::array<Channel, 3> channels_;
};

// One band's piece of the zlib stream, with the checksums the caller joins.
struct EncodedBand {
    std::uint8_t* bytes = nullptr;  // its slice of the shared output, or `spill`
    std::size_t size = 0;
    std::unique_ptr<std::uint8_t[]> spill;  // where a piece that outgrew its slice went
    std::size_t raw_size = 0;  // filtered bytes fed to the compressor
    uLong adler = 0;           // Adler-32 of those bytes
    uLong crc = 0;             // CRC-32 of "IDAT" and the piece
};

constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};

// What one encoding thread keeps from band to band.
struct BandWorkspace {
    isal_zstream z{};
    std::uint8_t* level_buffer = nullptr;  // kDeflateLevelBuffer bytes; the compressor sets up what it reads
    std::uint8_t* scratch = nullptr;       // filtered rows on their way to the compressor
    std::uint8_t* rgb = nullptr;           // one converted row
};

// The output room of a band of `raw_size` filtered bytes: enough for stored
// blocks (5 bytes in 64 KiB) and the zlib header.
std::size_t band_capacity(std::size_t raw_size) {
    return raw_size + raw_size / 1024 + 256;
}

bool encode_band(const std::uint8_t* pixels, std::size_t stride, int rows, int width, bool first, bool last,
                 const RowConverter& convert, BandWorkspace& ws, EncodedBand& out) {
    isal_zstream& z = ws.z;
    isal_deflate_init(&z);
    z.level = kDeflateLevel;
    z.level_buf = ws.level_buffer;
    z.level_buf_size = static_cast<std::uint32_t>(kDeflateLevelBuffer);
    z.gzip_flag = IGZIP_DEFLATE;
    std::uint8_t* scratch = ws.scratch;
    const std::uint8_t* rgb = ws.rgb;
    const std::size_t row_bytes = 1 + static_cast<std::size_t>(width) * 3;
    out.adler = 1;
    std::size_t capacity = band_capacity(out.raw_size);
    std::size_t used = 0;
    if (first) {
        std::memcpy(out.bytes, kZlibHeader, sizeof kZlibHeader);
        used = sizeof kZlibHeader;
    }
    z.next_out = out.bytes + used;
    z.avail_out = static_cast<std::uint32_t>(capacity - used);
    for (int y = 0; y < rows; y += kChunkRows) {
        const int n = std::min(kChunkRows, rows - y);
        for (int r = 0; r < n; ++r) {
            std::uint8_t* dst = scratch + static_cast<std::size_t>(r) * row_bytes;
            convert(pixels + static_cast<std::size_t>(y + r) * stride, ws.rgb, width);
            dst[0] = kFilterSub;
            std::memcpy(dst + 1, rgb, 3);
            for (std::size_t i = 3; i + 1 < row_bytes; ++i) dst[1 + i] = static_cast<std::uint8_t>(rgb[i] - rgb[i - 3]);
        }
        const std::size_t chunk = static_cast<std::size_t>(n) * row_bytes;
        out.adler = isal_adler32(static_cast<std::uint32_t>(out.adler), scratch, chunk);
        z.next_in = scratch;
        z.avail_in = static_cast<std::uint32_t>(chunk);
        const bool end = y + n >= rows;
        // The last band ends the stream; the others end on a byte boundary
        // (an empty stored block), where the next band's piece begins.
        z.end_of_stream = end && last ? 1 : 0;
        z.flush = end && !last ? SYNC_FLUSH : NO_FLUSH;
        for (;;) {
            if (z.avail_out == 0) {
                const std::size_t done = static_cast<std::size_t>(z.next_out - out.bytes);
                auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity * 2);
                std::memcpy(bigger.get(), out.bytes, done);
                out.spill = std::move(bigger);
                out.bytes = out.spill.get();
                z.next_out = out.bytes + done;
                z.avail_out = static_cast<std::uint32_t>(capacity * 2 - done);
                capacity *= 2;
            }
            if (isal_deflate(&z) != COMP_OK) return false;
            // All input taken and, at a band's end, all of it written out.
            if (z.end_of_stream ? z.internal_state.state == ZSTATE_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        }
    }
    out.size = static_cast<std::size_t>(z.next_out - out.bytes);
    out.crc = crc32(crc32(0, kIdat, sizeof kIdat), out.bytes, static_cast<uInt>(out.size));
    return true;
}

void put_u32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void put_chunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t size) {
    put_u32(out, static_cast<std::uint32_t>(size));
    const std::size_t at = out.size();
    out.append(type, 4);
    if (size) out.append(reinterpret_cast<const char*>(data), size);
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(4 + size))));
}

// The PNG of `height` rows `stride` bytes apart; empty when the compressor fails.
std::string encode_bands(const std::uint8_t* pixels, std::size_t stride, int width, int height,
                         const PixelFormat& format) {
    if (width <= 0 || height <= 0) return {};
    const int bands = (height + kBandRows - 1) / kBandRows;
    const RowConverter convert(format);
    std::vector<EncodedBand> encoded(static_cast<std::size_t>(bands));
    // One slice of a shared output for each band, sized for the worst case;
    // only the pages the compressed pieces fill are ever touched.
    const std::size_t row_bytes = 1 + static_cast<std::size_t>(width) * 3;
    const std::size_t slice = band_capacity(row_bytes * kBandRows);
    auto output = std::make_unique_for_overwrite<std::uint8_t[]>(slice * encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const int rows = std::min(kBandRows, height - static_cast<int>(i) * kBandRows);
        encoded[i].bytes = output.get() + i * slice;
        encoded[i].raw_size = row_bytes * static_cast<std::size_t>(rows);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::min({cores, kMaxEncodeThreads, static_cast<unsigned>(bands)});
    const std::size_t per_thread = kDeflateLevelBuffer + row_bytes * kChunkRows + row_bytes;
    auto memory = std::make_unique_for_overwrite<std::uint8_t[]>(per_thread * threads);
    std::vector<BandWorkspace> workspaces(threads);
    for (unsigned t = 0; t < threads; ++t) {
        workspaces[t].level_buffer = memory.get() + t * per_thread;
        workspaces[t].scratch = workspaces[t].level_buffer + kDeflateLevelBuffer;
        workspaces[t].rgb = workspaces[t].scratch + row_bytes * kChunkRows;
    }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto work = [&](BandWorkspace& ws) {
        try {
            for (int i = next++; i < bands && !failed; i = next++) {
                const int first_row = i * kBandRows;
                const int rows = std::min(kBandRows, height - first_row);
                if (!encode_band(pixels + static_cast<std::size_t>(first_row) * stride, stride, rows, width, i == 0,
                                 i == bands - 1, convert, ws, encoded[static_cast<std::size_t>(i)])) {
                    failed = true;
                }
            }
        } catch (const std::exception&) {
            failed = true;
        }
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, std::ref(workspaces[t]));
        } catch (const std::system_error&) {
            // Fewer threads only make it slower.
        }
        work(workspaces[0]);
    }
    if (failed) return {};

    std::string png;
    std::size_t total = 8 + 25 + 12 + static_cast<std::size_t>(bands) * 12 + 4;
    for (const auto& b : encoded) total += b.size;
    png.reserve(total);
    png.append("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t ihdr[13] = {};
    for (int k = 0; k < 4; ++k) {
        ihdr[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (24 - 8 * k));
        ihdr[4 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (24 - 8 * k));
    }
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = 2;  // RGB; compression, filter method and interlace stay 0
    put_chunk(png, "IHDR", ihdr, sizeof ihdr);
    uLong adler = encoded[0].adler;
    for (std::size_t i = 1; i < encoded.size(); ++i) {
        adler = adler32_combine(adler, encoded[i].adler, static_cast<z_off_t>(encoded[i].raw_size));
    }
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto& b = encoded[i];
        const bool last = i + 1 == encoded.size();
        put_u32(png, static_cast<std::uint32_t>(b.size + (last ? 4 : 0)));
        png.append(reinterpret_cast<const char*>(kIdat), 4);
        png.append(reinterpret_cast<const char*>(b.bytes), b.size);
        uLong crc = b.crc;
        if (last) {
            const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                             static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
            png.append(reinterpret_cast<const char*>(trailer), 4);
            crc = crc32(crc, trailer, 4);
        }
        put_u32(png, static_cast<std::uint32_t>(crc));
    }
    put_chunk(png, "IEND", nullptr, 0);
    return png;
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
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (auto w = read_window(c, *it)) scan.windows.push_back(std::move(*w));
    }
    if (xcb_connection_has_error(c.get())) return std::unexpected("the X server connection failed");
    return scan;
}

std::string encode_png(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                       const PixelFormat& format) {
    if (!pixels || (format.bytes_per_pixel != 3 && format.bytes_per_pixel != 4) ||
        stride < static_cast<std::size_t>(width) * static_cast<std::size_t>(format.bytes_per_pixel)) {
        return {};
    }
    return encode_bands(pixels, stride, width, height, format);
}

std::string encode_png_rgb(const std::uint8_t* rgb, int width, int height) {
    return encode_png(rgb, width, height, static_cast<std::size_t>(width) * 3,
                      PixelFormat{.bytes_per_pixel = 3, .msb_first = true});
}

std::expected<std::string, std::string> capture_primary_png() {
    Connection c;
    if (!c.ok()) return std::unexpected("cannot connect to the X server");
    const Rect r = primary_monitor(c);
    if (r.width <= 0 || r.height <= 0) return std::unexpected("the primary monitor has no size");
    auto* conn = c.get();
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const std::uint8_t depth = c.screen()->root_depth;
    PixelFormat format;
    std::size_t pad_bits = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == depth) {
            format.bytes_per_pixel = f.data->bits_per_pixel / 8;
            pad_bits = f.data->scanline_pad;
            if (f.data->bits_per_pixel % 8 != 0) format.bytes_per_pixel = 0;
        }
    }
    if (format.bytes_per_pixel != 3 && format.bytes_per_pixel != 4) return std::unexpected("unsupported screen pixel format");
    bool visual_found = false;
    for (auto d = xcb_screen_allowed_depths_iterator(c.screen()); d.rem && !visual_found; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == c.screen()->root_visual) {
                format.red_mask = v.data->red_mask;
                format.green_mask = v.data->green_mask;
                format.blue_mask = v.data->blue_mask;
                visual_found = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                               v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR;
                break;
            }
        }
    }
    if (!visual_found) return std::unexpected("unsupported screen pixel format");
    format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    if (pad_bits == 0 || pad_bits % 8 != 0) pad_bits = 32;
    std::size_t stride = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(format.bytes_per_pixel);
    stride = (stride * 8 + pad_bits - 1) / pad_bits * pad_bits / 8;

    xcb_generic_error_t* err = nullptr;
    auto img = reply(xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), static_cast<std::int16_t>(r.x),
                      static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                      static_cast<std::uint16_t>(r.height), ~0u),
        &err));
    std::free(err);
    if (!img || img->depth != depth) return std::unexpected("the X server refused to give the screen image");
    if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < stride * static_cast<std::size_t>(r.height)) {
        return std::unexpected("the screen image is incomplete");
    }
    std::string png = encode_bands(xcb_get_image_data(img.get()), stride, r.width, r.height, format);
    if (png.empty()) return std::unexpected("PNG encoding failed");
    return png;
}

std::optional<std::uint32_t> active_window() {
    Connection c;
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
    xcb_flush(c.get());
}

}  // namespace varn::desktop
