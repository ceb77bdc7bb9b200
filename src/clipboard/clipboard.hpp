#pragma once
// Screenshots to the clipboard.
#include "core/app.hpp"

#include <functional>
#include <string>

namespace varn::clipboard {

inline constexpr const char* kOnlyPng = "剪贴板只接受 PNG 截图。";
inline constexpr const char* kUndecodable = "截图数据无法解码。";
inline constexpr const char* kTooLarge = "截图过大，无法复制到剪贴板。";
inline constexpr const char* kNoAccessPrefix = "无法访问 Windows 剪贴板：";
inline constexpr const char* kCopyFailedPrefix = "复制截图到剪贴板失败：";

inline constexpr int kTries = 8;
inline constexpr int kPauseMs = 80;

// Where the image goes; the desktop's own selection by default.
using ClipboardOwner = std::function<std::expected<void, std::string>(std::string png)>;

Done copy_image_to_clipboard(const std::string& data_url, const ClipboardOwner& owner);
Done copy_image_to_clipboard(const std::string& data_url);

}  // namespace varn::clipboard
