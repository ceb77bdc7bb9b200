#pragma once
// Decodes PNG bytes with libpng, which checks every chunk's CRC and the zlib
// stream's Adler-32 on the way.
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varn::desktop::png_check {

struct Decoded {
    int width = 0, height = 0;  // 0 when the bytes did not decode
    std::string error;
    std::vector<std::uint8_t> rgb;
    // Pixel (x, y) as 0xRRGGBB.
    std::uint32_t at(int x, int y) const {
        const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
};

inline Decoded decode_png(const std::string& png) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    Decoded d;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
        d.error = img.message;
        return d;
    }
    img.format = PNG_FORMAT_RGB;
    d.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr)) {
        d.error = img.message;
        png_image_free(&img);
        return d;
    }
    d.width = static_cast<int>(img.width);
    d.height = static_cast<int>(img.height);
    return d;
}

}  // namespace varn::desktop::png_check
