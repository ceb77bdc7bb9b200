#pragma once
// Where a window's page is: our scheme for the built-in pages, and the URL a
// window record's address stands for. The window's other settings are its
// record in the application description (config::WindowRecord), which the
// web shell takes as it is.
#include <string>
#include <string_view>

namespace varn::framework {

// Our built-in pages' scheme; a page served under it is "local".
inline constexpr std::string_view kLocalScheme = "varn";
// The host part of built-in page URLs ("varn://app/capture.html").
inline constexpr std::string_view kLocalHost = "app";

// The URL a window loads: absolute URLs unchanged, a built-in page path
// under our scheme.
std::string resolve_window_url(std::string_view url);

}  // namespace varn::framework
