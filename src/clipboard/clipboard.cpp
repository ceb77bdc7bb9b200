#include "clipboard/clipboard.hpp"

#include "desktop/capture_layout.hpp"
#include "platform/linux/clipboard/clipboard.hpp"
#include "util/base64.hpp"

#include <png.h>

namespace varn::clipboard {
namespace {

// Whether the bytes are a PNG that decodes. A page could put anything behind
// the prefix; reporting success for bytes no program can paste would be a lie.
bool decodes_as_png(const std::string& bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
    img.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(img));
    const bool ok = png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

}  // namespace

Done copy_image_to_clipboard(const std::string& data_url, const ClipboardOwner& owner) {
    auto base64 = desktop::png_data_url_base64(data_url);
    if (!base64) {
        switch (base64.error()) {
            case desktop::PngDataUrlFault::not_png:
                return std::unexpected(kOnlyPng);
            case desktop::PngDataUrlFault::undecodable:
                return std::unexpected(kUndecodable);
            case desktop::PngDataUrlFault::too_large:
                break;
        }
        return std::unexpected(kTooLarge);
    }
    std::string bytes = util::base64_decode_checked(*base64);
    if (!decodes_as_png(bytes))
        return std::unexpected(std::string(kCopyFailedPrefix) + "the image is not a readable PNG");
    auto owned = owner(std::move(bytes));
    if (!owned) {
        if (owned.error() == platform::kNoDisplay) return std::unexpected(std::string(kNoAccessPrefix) + owned.error());
        return std::unexpected(std::string(kCopyFailedPrefix) + owned.error());
    }
    return {};
}

Done copy_image_to_clipboard(const std::string& data_url) {
    return copy_image_to_clipboard(
        data_url, [](std::string png) { return platform::own_clipboard_png(std::move(png), kTries, kPauseMs); });
}

}  // namespace varn::clipboard
