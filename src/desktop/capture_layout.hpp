#pragma once
// The screen-and-window layout the capture overlay page reads, and the PNG
// screenshots and data URLs around it.
#include "core/app.hpp"
#include "desktop/screen.hpp"
#include "desktop/texts.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace varn::desktop {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxImageBytes = 26'214'400;
inline constexpr std::int32_t kMinRegionWidth = 80;
inline constexpr std::int32_t kMinRegionHeight = 60;
inline constexpr std::string_view kOverlayTitle = "VARN Screenshot";

struct CaptureRegion {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::string title;
};

struct CaptureLayout {
    std::int32_t screenWidth = 1, screenHeight = 1, cursorX = 0, cursorY = 0;
    std::vector<CaptureRegion> regions;
};

// The layout of a scan: which windows become regions, clipped to the primary
// monitor, in the scan's front-to-back order.
Result<CaptureLayout> layout_from_scan(const ScreenScan& scan);

// Scans the X server and builds the layout.
Result<CaptureLayout> scan_capture_layout();

// {screenWidth, screenHeight, cursorX, cursorY, regions}, fields in this order.
std::string capture_layout_to_json_text(const CaptureLayout& layout);
// {image, screenWidth, screenHeight, cursorX, cursorY, regions}.
json::Value capture_payload(const std::string& image_data_url, const CaptureLayout& layout);

// Which rule a PNG data URL breaks; each caller answers with its own text.
enum class PngDataUrlFault { not_png, undecodable, too_large };

// The Base64 after the prefix of an acceptable PNG data URL: the prefix byte
// for byte, canonical Base64 (util::base64_decode_checked takes it), at most
// kMaxImageBytes once decoded. Judged from the text alone, so an oversized
// image is never decoded.
std::expected<std::string_view, PngDataUrlFault> png_data_url_base64(std::string_view data_url);

// Acceptable, or "截图数据格式无效。" / "截图数据无法解码。" / "截图过大。".
Result<void> check_png_data_url(std::string_view data_url);

// The primary monitor as "data:image/png;base64,…".
Result<std::string> capture_screen_png();
// The same, through what was made ready for it (the overlay's).
Result<std::string> capture_screen_png(ScreenshotAhead& ahead);

}  // namespace varn::desktop
