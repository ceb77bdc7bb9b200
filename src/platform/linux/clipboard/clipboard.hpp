#pragma once
// The desktop's own CLIPBOARD selection. An X11 selection lives only as long
// as its owner, so the program itself owns it (through GTK, on the GTK main
// thread) instead of handing the image to a short-lived helper process.
#include <expected>
#include <string>

namespace varn::platform {

// The reason given when there is no display to own a selection on.
inline constexpr const char* kNoDisplay = "no display connection";

// Offers exactly these bytes as "image/png". Tries up to `tries` times, `pause_ms`
// apart, when another client holds the selection. The offer allows storing, so
// when the GTK main loop ends GTK hands the image to a clipboard manager and it
// outlives the process. Blocks until done; may be
// called from any thread once GTK runs. Error: a technical reason.
std::expected<void, std::string> own_clipboard_png(std::string png, int tries, int pause_ms);

}  // namespace varn::platform
