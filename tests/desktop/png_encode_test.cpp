// The screenshot's PNG encoder on pixel layouts an X server may hand over,
// decoded again with libpng: the image must come back pixel for pixel.
#include "desktop/decode_png.hpp"
#include "desktop/png_encoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace varn::desktop {
namespace {

using desktop::png_check::decode_png;

// A picture with flat areas, smooth ramps and noise, so the encoder meets
// long matches, short ones and none.
std::uint32_t expected_rgb(int x, int y) {
    // Rows whose y mod 40 is 0 to 9 are one flat grey, e.g. y=45 gives 5, so whole rows repeat and
    // give long matches.
    if (y % 40 < 10) return 0x2b2b2b;
    // Inside the other rows, columns with x mod 97 below 40 are a ramp: red follows x, green
    // follows y and blue their XOR, each taken modulo 256.
    if (x % 97 < 40)
        return (static_cast<std::uint32_t>(x & 255) << 16) | (static_cast<std::uint32_t>(y & 255) << 8) |
               ((x ^ y) & 255);
    // The remaining columns get a hash of x and y mixed by shifts and a multiply, so neighbouring
    // pixels share little and barely compress.
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h & 0xffffff;
}

// Places an 8-bit channel into a channel of the mask's width (a deeper one
// gets low bits the encoder must drop).
std::uint32_t place(std::uint32_t c8, std::uint32_t mask) {
    // bits is the channel's width and shift its position, e.g. mask 0x3ff00000 gives 10 bits at
    // shift 20.
    const int bits = std::popcount(mask), shift = std::countr_zero(mask);
    // A channel of 8 bits or more moves c8 to the top and fills the new low bits from c8's own low
    // bits: c8=0xAB in 10 bits gives 0x2AC|0x3 = 0x2AF, whose top 8 bits are 0xAB again.
    const std::uint32_t c = bits >= 8 ? (c8 << (bits - 8)) | (c8 & ((1u << (bits - 8)) - 1)) : c8;
    return (c << shift) & mask;
}

std::vector<std::uint8_t> pixels_in(const PixelFormat& f, int width, int height, std::size_t stride) {
    // The buffer starts as 0xEE so the padding after each row holds bytes the encoder must skip,
    // not zeros that could pass unnoticed.
    std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(height), 0xEE);  // padding keeps junk
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t rgb = expected_rgb(x, y);
            const std::uint32_t v =
                place(rgb >> 16, f.red_mask) | place((rgb >> 8) & 255, f.green_mask) | place(rgb & 255, f.blue_mask);
            // A pixel starts at y times stride plus x times the pixel size, so the padding past
            // the width is never written.
            auto* p = &out[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * f.bytes_per_pixel];
            for (int k = 0; k < f.bytes_per_pixel; ++k) {
                // msb_first puts the highest byte of v first; otherwise the lowest byte comes
                // first.
                const int byte = f.msb_first ? f.bytes_per_pixel - 1 - k : k;
                p[k] = static_cast<std::uint8_t>(v >> (8 * byte));
            }
        }
    }
    return out;
}

// One layout, image size and row padding to send through the encoder and back.
struct Case {
    const char* name;
    PixelFormat format;
    int width, height;
    std::size_t padding;  // bytes after each row
};

TEST(PngEncode, EveryLayoutComesBackPixelForPixel) {
    const Case cases[] = {
        {"32-bit BGRX, the usual screen", {}, 333, 257, 0},
        {"32-bit XRGB, most significant byte first", {.msb_first = true}, 333, 257, 0},
        {"24-bit packed RGB with padded rows", {.bytes_per_pixel = 3, .msb_first = true}, 301, 70, 1},
        {"24-bit BGR, least significant first", {.bytes_per_pixel = 3}, 64, 64, 0},
        {"32-bit XBGR", {.red_mask = 0x0000ff, .green_mask = 0x00ff00, .blue_mask = 0xff0000}, 50, 33, 0},
        {"30-bit deep colour keeps the top 8 bits",
         {.red_mask = 0x3ff00000, .green_mask = 0x000ffc00, .blue_mask = 0x000003ff},
         120,
         31,
         0},
        {"one pixel", {}, 1, 1, 0},
        {"one wide row of noise", {}, 4000, 1, 0},
        {"a band and one row", {}, 17, 33, 8},
        {"a 1080p screen", {}, 1920, 1080, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stride is the packed row plus padding, e.g. 301*3+1 = 904 bytes for the padded
        // 24-bit case.
        const std::size_t stride = static_cast<std::size_t>(c.width) * c.format.bytes_per_pixel + c.padding;
        const auto pixels = pixels_in(c.format, c.width, c.height, stride);
        const std::string png = encode_png(pixels.data(), c.width, c.height, stride, c.format);
        ASSERT_FALSE(png.empty());
        const auto d = decode_png(png);
        ASSERT_EQ(d.width, c.width) << d.error;
        ASSERT_EQ(d.height, c.height);
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // Every wrong pixel is counted, but only the first three are reported, so a broken
                // layout does not flood the log.
                if (d.at(x, y) != expected_rgb(x, y) && wrong++ < 3) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << d.at(x, y) << " for "
                                  << expected_rgb(x, y);
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(PngEncode, PackedRgbIsTheSameEncoder) {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 45; ++y) {
        for (int x = 0; x < 70; ++x) {
            const auto v = expected_rgb(x, y);
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v)});
        }
    }
    // R,G,B bytes in that order are the same as 3-byte pixels stored most significant first, so
    // the decoded rgb buffer must equal the input byte for byte.
    const auto d = decode_png(encode_png(rgb.data(), 70, 45, 70 * 3, {.bytes_per_pixel = 3, .msb_first = true}));
    ASSERT_EQ(d.width, 70) << d.error;
    EXPECT_EQ(d.rgb, rgb);
}

TEST(PngEncode, RefusesWhatItCannotRead) {
    const std::vector<std::uint8_t> pixels(64 * 4, 0);
    // Each call breaks one precondition and must get an empty string: a 2-byte pixel size, a
    // stride shorter than a row, zero width, and null pixels.
    EXPECT_TRUE(encode_png(pixels.data(), 8, 8, 8 * 4, {.bytes_per_pixel = 2}).empty());
    EXPECT_TRUE(encode_png(pixels.data(), 8, 8, 8 * 4 - 1, {}).empty());  // rows overlap
    EXPECT_TRUE(encode_png(pixels.data(), 0, 8, 0, {}).empty());
    EXPECT_TRUE(encode_png(nullptr, 8, 8, 8 * 4, {}).empty());
}

}  // namespace
}  // namespace varn::desktop
