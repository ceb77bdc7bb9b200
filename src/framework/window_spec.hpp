#pragma once
// How one window looks when it is made: the settings of a window record in
// the application description, in the framework's own terms.
#include <optional>
#include <string>
#include <string_view>

namespace varn::framework {

// Our built-in pages' scheme; a page served under it is "local".
inline constexpr std::string_view kLocalScheme = "varn";
// The host part of built-in page URLs ("varn://app/capture.html").
inline constexpr std::string_view kLocalHost = "app";

struct WindowSpec {
    std::string label;
    // An absolute URL, or a built-in page path ("capture.html").
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

// The URL a window loads: absolute URLs unchanged, a built-in page path
// under our scheme.
std::string resolve_window_url(std::string_view url);

}  // namespace varn::framework
