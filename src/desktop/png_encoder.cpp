#include "desktop/png_encoder.hpp"

#include <isa-l/igzip_lib.h>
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
#include <vector>

namespace varn::desktop {
namespace {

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

int mask_shift(std::uint32_t mask) { return mask ? std::countr_zero(mask) : 0; }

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
    std::size_t raw_size = 0;               // filtered bytes fed to the compressor
    uLong adler = 0;                        // Adler-32 of those bytes
    uLong crc = 0;                          // CRC-32 of "IDAT" and the piece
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
std::size_t band_capacity(std::size_t raw_size) { return raw_size + raw_size / 1024 + 256; }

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
            const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24),
                                             static_cast<std::uint8_t>(adler >> 16),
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

std::string encode_png(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                       const PixelFormat& format) {
    if (!pixels || (format.bytes_per_pixel != 3 && format.bytes_per_pixel != 4) ||
        stride < static_cast<std::size_t>(width) * static_cast<std::size_t>(format.bytes_per_pixel)) {
        return {};
    }
    return encode_bands(pixels, stride, width, height, format);
}

}  // namespace varn::desktop
