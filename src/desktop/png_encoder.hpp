#pragma once
// The PNG encoder of the screenshots: raw pixel rows in, PNG bytes out,
// encoded in bands on several threads.
#include <cstddef>
#include <cstdint>
#include <string>

namespace varn::desktop {

// How the pixels of an image lie in memory: 3 or 4 bytes a pixel, read as
// one number in the given byte order, each channel where its mask says.
struct PixelFormat {
    int bytes_per_pixel = 4;
    bool msb_first = false;
    std::uint32_t red_mask = 0xff0000, green_mask = 0x00ff00, blue_mask = 0x0000ff;
};

// Encodes rows `stride` bytes apart as an 8-bit RGB PNG (the encoder the
// screenshot uses): lossless for 8-bit channels, a deeper channel keeps its
// top 8 bits. Empty when the format is not one of these or encoding fails.
std::string encode_png(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                       const PixelFormat& format);

}  // namespace varn::desktop
