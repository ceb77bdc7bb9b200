#pragma once
// Showing and hiding our own windows: the page commands of that name, and the
// same steps for a feature that brings a window back (the capture overlay
// returns to "zorlet" so), so each is written once, with its texts.
#include "core/app.hpp"

#include <string_view>

namespace varn {

inline constexpr std::string_view kMainWindowMissing = "找不到 VARN 主窗口";
inline constexpr std::string_view kZorletWindowMissing = "找不到 Zorlet 窗口";
// Sent by the program alone to "main" while its page listens: true while
// "main" is shown, has the focus and no other window of ours covers it,
// "covered" while one does, false otherwise. The approval dialog listens
// while it waits and takes an answer only after a spell of true.
inline constexpr std::string_view kMainInViewEvent = "varn-main-in-view";

Done show_main(App& app);
Done show_zorlet(App& app);
Done hide_zorlet(App& app);

}  // namespace varn
