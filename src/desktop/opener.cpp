#include "desktop/opener.hpp"

#include "platform/linux/gio/launch.hpp"
#include "util/url.hpp"

#include <sys/stat.h>

#include <memory>

namespace varn::desktop {

namespace gio = platform::gio;

namespace {

bool is_existing_directory(const std::string& path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos) return false;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Done open_path_with_shell(const std::string& path) {
    if (is_existing_directory(path)) {
        // Not waited for beyond the start of the file manager.
        auto launched = gio::launch_default_for_path(path);
        if (!launched) return std::unexpected(std::string(kOpenFolderFailedPrefix) + launched.error().message);
        return kOk;
    }
    // A file, a link to one, or a path that does not exist: the default
    // program for its type decides; "nothing could open it" is the same
    // answer as an opener that reported failure.
    auto launched = gio::launch_default_for_path(path);
    if (launched) return kOk;
    if (launched.error().kind == gio::LaunchError::Kind::start_failed) {
        return std::unexpected(std::string(kOpenFileStartFailedPrefix) + launched.error().message);
    }
    return std::unexpected(std::string(kOpenFileFailed));
}

namespace {

// Typed text is first repaired as a browser would (blanks and controls,
// percent-encoding), then read by the strict rules, so a blank or a
// backslash in the authority is still refused rather than guessed at.
std::expected<std::string, std::string> normalise_outside_url(const std::string& url) {
    auto parsed = util::parse_url(util::browser_normalise(url));
    if (!parsed) return std::unexpected(std::string(kInvalidUrl));
    if (parsed->scheme != "https" && parsed->scheme != "http") return std::unexpected(std::string(kOnlyHttpUrls));
    if (!parsed->has_authority || parsed->host.empty()) return std::unexpected(std::string(kInvalidUrl));
    return parsed->serialize();
}

Done launch_browser(const std::string& normalised) {
    auto launched = gio::launch_default_for_uri(normalised);
    if (launched) return kOk;
    if (launched.error().kind == gio::LaunchError::Kind::start_failed) {
        return std::unexpected(std::string(kBrowserStartFailedPrefix) + launched.error().message);
    }
    return std::unexpected(std::string(kBrowserFailed));
}

}  // namespace

bool OpenLimiter::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!recent_.empty() && now - recent_.front() >= kOutsideOpenSpan) recent_.pop_front();
    if (recent_.size() >= kOutsideOpenLimit) return false;
    recent_.push_back(now);
    return true;
}

Done open_external(const std::string& url) {
    auto normalised = normalise_outside_url(url);
    if (!normalised) return std::unexpected(normalised.error());
    return launch_browser(*normalised);
}

Done open_external(const std::string& url, OpenLimiter& limiter) {
    auto normalised = normalise_outside_url(url);
    if (!normalised) return std::unexpected(normalised.error());
    if (!limiter.admit()) return std::unexpected(std::string(kTooManyOpens));
    return launch_browser(*normalised);
}

}  // namespace varn::desktop
