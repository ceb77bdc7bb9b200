#include "clipboard/clipboard.hpp"

#include "desktop/capture_layout.hpp"
#include "platform/linux/clipboard/clipboard.hpp"
#include "util/base64.hpp"

#include <png.h>

#include <cstring>

namespace varn::clipboard {
namespace {

struct PngInput {
    const std::string* bytes;
    std::size_t at = 0;
};

void read_input(png_structp png, png_bytep out, png_size_t count) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (count > in->bytes->size() - in->at) png_error(png, "the image ends early");
    std::memcpy(out, in->bytes->data() + in->at, count);
    in->at += count;
}

// The answer is only whether the image reads; libpng's own words about it
// would only fill the log.
void fail_quietly(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore_warning(png_structp, png_const_charp) {}

// What libpng needs while it reads, kept outside the function that sets the
// jump point, so a failure that jumps back finds it as it was last written.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep row = nullptr;
};

bool read_every_row(PngRead& r, PngInput& input) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &input, read_input);
    png_read_info(r.png, r.info);
    const int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    r.row = static_cast<png_bytep>(png_malloc(r.png, png_get_rowbytes(r.png, r.info)));
    const png_uint_32 height = png_get_image_height(r.png, r.info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(r.png, r.row, nullptr);
    png_read_end(r.png, nullptr);
    return true;
}

// Whether the bytes are a PNG that decodes. A page could put anything behind
// the prefix; reporting success for bytes no program can paste would be a
// lie. Read a row at a time: the header's size is the page's word, and a few
// bytes may declare billions of pixels.
bool decodes_as_png(const std::string& bytes) {
    PngRead r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_quietly, ignore_warning);
    if (r.png == nullptr) return false;
    r.info = png_create_info_struct(r.png);
    PngInput input{&bytes};
    const bool ok = r.info != nullptr && read_every_row(r, input);
    if (r.row != nullptr) png_free(r.png, r.row);
    png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr);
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
