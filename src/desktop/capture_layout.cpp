/*
 * Turns a screen scan into the capture layout: the primary monitor's size, the cursor, and the
 * visible, titled windows as regions clipped to that monitor. The layout goes out as JSON text in
 * fixed field order, or inside a JSON value with the image for events. PNG data URLs are checked
 * from their text alone and built from a fresh or readied screenshot.
 */
#include "desktop/capture_layout.hpp"

#include "util/base64.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstring>

namespace varn::desktop {
namespace {

std::int32_t clip(std::int32_t v, std::int32_t limit) { return std::min(std::max(v, 0), limit); }

}  // namespace

Result<CaptureLayout> layout_from_scan(const ScreenScan& scan) {
    const auto& primary = scan.primary;
    // A non-positive size is refused here, which also keeps primary.width - 1 and primary.height -
    // 1 at zero or above as the clamp bounds below.
    if (primary.width <= 0 || primary.height <= 0) return std::unexpected(kScreenSizeUnreadable);
    CaptureLayout layout;
    layout.screenWidth = primary.width;
    layout.screenHeight = primary.height;
    if (scan.cursor_x && scan.cursor_y) {
        // Made relative to the monitor and held on it: cursor x 2000 on a monitor at x 1920, width
        // 1920, gives 80, and x 100 there gives 0.
        layout.cursorX = std::clamp(*scan.cursor_x - primary.x, 0, primary.width - 1);
        layout.cursorY = std::clamp(*scan.cursor_y - primary.y, 0, primary.height - 1);
    }
    layout.regions.reserve(32);
    for (const auto& w : scan.windows) {
        if (!w.viewable || w.iconic) continue;
        const std::string title(util::trim_unicode_whitespace(util::utf8_lossy(w.title)));
        // Titles are compared after lossy UTF-8 and trimming, so untitled windows and the
        // overlay's own window never become regions.
        if (title.empty() || title == kOverlayTitle) continue;
        // Each edge is clipped on its own to the primary monitor.
        const std::int32_t left = clip(w.frame.x - primary.x, primary.width);
        // With the monitor at x 1920, width 1920, a frame at x 1800, width 400 gives left 0 and
        // right 280, so width 280.
        const std::int32_t right = clip(w.frame.x + w.frame.width - primary.x, primary.width);
        const std::int32_t top = clip(w.frame.y - primary.y, primary.height);
        const std::int32_t bottom = clip(w.frame.y + w.frame.height - primary.y, primary.height);
        const std::int32_t width = right - left, height = bottom - top;
        // A window wholly off the monitor clips to zero width or height and is dropped with the
        // small ones.
        if (width < kMinRegionWidth || height < kMinRegionHeight) continue;
        layout.regions.push_back({left, top, width, height, title});
    }
    return layout;
}

Result<CaptureLayout> scan_capture_layout() {
    auto scan = scan_screen();
    // Any failed scan answers with the one enumeration text.
    if (!scan) return std::unexpected(kWindowEnumerationFailed);
    return layout_from_scan(*scan);
}

namespace {

json::Value regions_value(const CaptureLayout& layout) {
    json::Value regions = json::Value::array();
    for (const auto& r : layout.regions) {
        regions.push_back({{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}, {"title", r.title}});
    }
    return regions;
}

// Region objects in field order (x, y, width, height, title), which the
// sorted JSON value would not keep.
void append_regions(std::string& out, const CaptureLayout& layout) {
    out += '[';
    for (std::size_t i = 0; i < layout.regions.size(); ++i) {
        const auto& r = layout.regions[i];
        if (i) out += ',';
        out += "{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) +
               ",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) + ",\"title\":";
        // Numbers need no escaping, but the title goes through the JSON writer so quotes and
        // control characters in it come out escaped.
        json::dump_to(out, json::Value(r.title));
        out += '}';
    }
    out += ']';
}

}  // namespace

std::string capture_layout_to_json_text(const CaptureLayout& layout) {
    std::string out = "{\"screenWidth\":" + std::to_string(layout.screenWidth) +
                      ",\"screenHeight\":" + std::to_string(layout.screenHeight) +
                      ",\"cursorX\":" + std::to_string(layout.cursorX) +
                      ",\"cursorY\":" + std::to_string(layout.cursorY) + ",\"regions\":";
    append_regions(out, layout);
    out += '}';
    return out;
}

json::Value capture_payload(const std::string& image_data_url, const CaptureLayout& layout) {
    // Events carry JSON values; the page reads the payload by key, so the
    // sorted order of a value serves as well as field order here.
    return {{"image", image_data_url},   {"screenWidth", layout.screenWidth}, {"screenHeight", layout.screenHeight},
            {"cursorX", layout.cursorX}, {"cursorY", layout.cursorY},         {"regions", regions_value(layout)}};
}

std::expected<std::string_view, PngDataUrlFault> png_data_url_base64(std::string_view data_url) {
    if (!data_url.starts_with(kPngDataUrlPrefix)) return std::unexpected(PngDataUrlFault::not_png);
    const auto body = data_url.substr(kPngDataUrlPrefix.size());
    const auto size = util::base64_decoded_size(body);
    if (!size || !util::is_canonical_base64(body)) return std::unexpected(PngDataUrlFault::undecodable);
    // The limit is 26,214,400 bytes (25 MiB) of decoded image, not of Base64 text, which runs
    // about a third longer.
    if (*size > kMaxImageBytes) return std::unexpected(PngDataUrlFault::too_large);
    return body;
}

Result<void> check_png_data_url(std::string_view data_url) {
    auto body = png_data_url_base64(data_url);
    if (body) return {};
    switch (body.error()) {
        case PngDataUrlFault::not_png:
            return std::unexpected(kDataUrlFormatInvalid);
        case PngDataUrlFault::undecodable:
            return std::unexpected(kDataUrlUndecodable);
        case PngDataUrlFault::too_large:
            break;
    }
    // too_large leaves the switch to reach this return; the other faults return inside it.
    return std::unexpected(kDataUrlTooLarge);
}

namespace {

Result<std::string> png_data_url(const std::expected<std::string, std::string>& png) {
    // The capture's own error text is dropped for the one screenshot failure text.
    if (!png) return std::unexpected(kScreenshotFailed);
    // Written once, straight after the prefix: the text is a few MiB.
    const std::size_t size = kPngDataUrlPrefix.size() + util::base64_encoded_size(png->size());
    std::string url;
    // The length is exact, so the prefix copy and the encoding fill the whole buffer and all of it
    // is kept.
    url.resize_and_overwrite(size, [&](char* p, std::size_t) {
        std::memcpy(p, kPngDataUrlPrefix.data(), kPngDataUrlPrefix.size());
        util::base64_encode_to(*png, p + kPngDataUrlPrefix.size());
        return size;
    });
    return url;
}

}  // namespace

Result<std::string> capture_screen_png() { return png_data_url(capture_primary_png()); }

Result<std::string> capture_screen_png(ScreenshotAhead& ahead) { return png_data_url(ahead.primary_png()); }

}  // namespace varn::desktop
