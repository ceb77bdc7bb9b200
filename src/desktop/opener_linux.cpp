// Opening on Linux: the desktop's default handlers.
#include "desktop/opener.hpp"

#include "platform/linux/launch/launch.hpp"

#include <sys/stat.h>

namespace varn::desktop {

namespace launch = platform::launch;

namespace {

bool is_existing_directory(const std::string& path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos) return false;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pages speak Chinese: our sentence first, the system's reason after it
// in parentheses.
std::string said(const char* prefix, const char* sentence, const std::string& reason) {
    std::string text = std::string(prefix) + sentence;
    if (!reason.empty()) text += "（" + reason + "）";
    return text;
}

}  // namespace

Done open_path_with_shell(const std::string& path) {
    if (is_existing_directory(path)) {
        // Not waited for beyond the start of the file manager.
        auto launched = launch::launch_default_for_path(path);
        if (!launched) {
            const auto& error = launched.error();
            const char* sentence = error.kind == launch::LaunchError::Kind::no_handler     ? kNoFolderProgram
                                   : error.kind == launch::LaunchError::Kind::start_failed ? kFileManagerDidNotStart
                                                                                           : kPathNotUsable;
            return std::unexpected(said(kOpenFolderFailedPrefix, sentence, error.message));
        }
        return kOk;
    }
    // A file, a link to one, or a path that does not exist: the default
    // program for its type decides; "nothing could open it" is the same
    // answer as an opener that reported failure.
    auto launched = launch::launch_default_for_path(path);
    if (launched) return kOk;
    if (launched.error().kind == launch::LaunchError::Kind::start_failed) {
        return std::unexpected(said(kOpenFileStartFailedPrefix, kProgramDidNotStart, launched.error().message));
    }
    return std::unexpected(std::string(kOpenFileFailed));
}

Done launch_browser(const std::string& normalised) {
    auto launched = launch::launch_default_for_uri(normalised);
    if (launched) return kOk;
    if (launched.error().kind == launch::LaunchError::Kind::start_failed) {
        return std::unexpected(said(kBrowserStartFailedPrefix, kBrowserDidNotStart, launched.error().message));
    }
    return std::unexpected(std::string(kBrowserFailed));
}

}  // namespace varn::desktop
