#pragma once
// The page commands that show and hide our own windows.
#include "core/app.hpp"

#include <string_view>

namespace varn {

inline constexpr std::string_view kMainWindowMissing = "找不到 VARN 主窗口";
inline constexpr std::string_view kZorletWindowMissing = "找不到 Zorlet 窗口";

Done show_main(App& app);
Done show_zorlet(App& app);
Done hide_zorlet(App& app);

}  // namespace varn
