#pragma once
#include "core/app.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace varn::desktop {

inline constexpr const char* kPreviewSaveFailedPrefix = "无法保存截图预览：";

// Creates "<prefix><unix ms>.png" in the system temporary folder, new and
// private (O_EXCL|O_NOFOLLOW, 0600) so a planted link or a second call in the
// same millisecond can never make us write someone else's file: on a clash the
// next millisecond is tried. Gives the path, or the system error's text.
Result<std::filesystem::path> write_temp_image(std::string_view prefix, std::string_view bytes);

// Saves the PNG of the data URL as "varn-preview-<ms>.png" and opens it.
Done preview_screenshot(const std::string& data_url);

}  // namespace varn::desktop
