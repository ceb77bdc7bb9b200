#pragma once
// The mini-app tool calls' own answers, verbatim.
#include <string_view>

namespace varn::miniapps {

inline constexpr std::string_view kMiniappMainWindowOnly = "请在 VARN 桌面主窗口执行";
inline constexpr std::string_view kMiniappToolUnsupported = "小应用不支持此本机工具";

}  // namespace varn::miniapps
