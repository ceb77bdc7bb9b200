// Opening, the part both systems share: which addresses may be opened and how
// often. The system's half (opener_linux.cpp, opener_windows.cpp) starts the
// user's handler.
#include "desktop/opener.hpp"

#include "util/url.hpp"

#include <memory>

namespace varn::desktop {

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
