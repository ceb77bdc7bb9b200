#pragma once
#include "core/app.hpp"
#include "desktop/opener.hpp"
#include "desktop/texts.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace varn::desktop {

// Preview files live in a folder of the program's own, "previews" in its
// data folder (0700), and only the newest few stay: an image viewer may
// still be opening one of them, an older one is no longer needed. Start-up
// and exit remove them all.
inline constexpr std::string_view kPreviewFolderName = "previews";
inline constexpr std::string_view kPreviewPrefix = "varn-preview-";
inline constexpr std::size_t kKeptPreviews = 8;

// Creates "<prefix><unix ms>.png" in `dir`, new and private
// (O_EXCL|O_NOFOLLOW, 0600) so a planted link or a second call in the same
// millisecond can never make us write someone else's file: on a clash the
// next millisecond is tried. Gives the path, or the system error's text.
Result<std::filesystem::path> write_temp_image(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view bytes);

// The preview folder below `data_dir`, made if missing: a real folder (not
// a link) of this user, mode 0700. Gives it, or the system error's text.
Result<std::filesystem::path> preview_folder(const std::filesystem::path& data_dir);

// Removes every preview file below `data_dir`; gives how many.
int remove_previews(const std::filesystem::path& data_dir);

// The program's previews: how often they start a viewer (as often as
// outside addresses open) and which files are still kept.
class Previews {
public:
    using Open = std::function<Done(const std::string& path)>;
    // Saves the PNG of the data URL as "varn-preview-<ms>.png" in the
    // preview folder and opens it with `open`; a data URL that is refused
    // does not count against the limit.
    Done show(const std::filesystem::path& data_dir, const std::string& data_url, const Open& open,
              OpenLimiter::Clock::time_point now = OpenLimiter::Clock::now());

private:
    std::mutex mutex_;
    OpenLimiter limiter_;
    std::deque<std::filesystem::path> kept_;  // oldest first
};

// The program's one, held by the application state.
Previews& previews(AppState& state);

// `show` with the application's data folder and the user's image program.
Done preview_screenshot(App& app, const std::string& data_url);

}  // namespace varn::desktop
