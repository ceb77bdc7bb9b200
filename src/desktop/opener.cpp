#include "desktop/opener.hpp"

#include "platform/linux/gio/launch.hpp"
#include "util/url.hpp"

#include <sys/stat.h>

#include <string_view>

namespace varn::desktop {

namespace gio = platform::gio;

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// What a browser's address parser does to typed text before and while it
// parses, which our stricter parser leaves to its callers: surrounding
// blanks and controls go, tabs and line breaks vanish, and in the path,
// query and fragment blanks, controls, non-ASCII bytes and the few
// characters that may not stand bare there are percent-encoded. The scheme
// and the host are left alone, so a blank in a host still fails to parse.
std::string browser_normalise(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    const std::size_t authority = cleaned.find("://");
    if (authority == std::string::npos) return cleaned;
    const std::size_t rest = cleaned.find_first_of("/?#", authority + 3);
    if (rest == std::string::npos) return cleaned;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = cleaned.substr(0, rest);
    enum class Part { path, query, fragment } part = Part::path;
    for (std::size_t i = rest; i < cleaned.size(); ++i) {
        const char c = cleaned[i];
        const auto b = static_cast<unsigned char>(c);
        if (c == '?' && part == Part::path) part = Part::query;
        else if (c == '#' && part != Part::fragment) part = Part::fragment;
        bool encode = b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>';
        if (part == Part::path) encode = encode || c == '`' || c == '{' || c == '}';
        if (part == Part::query) encode = encode || c == '\'';
        if (part == Part::fragment) encode = encode || c == '`';
        if (encode) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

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

Done open_external(const std::string& url) {
    auto parsed = util::parse_url(browser_normalise(url));
    if (!parsed) return std::unexpected(std::string(kInvalidUrl));
    if (parsed->scheme != "https" && parsed->scheme != "http") return std::unexpected(std::string(kOnlyHttpUrls));
    if (!parsed->has_authority || parsed->host.empty()) return std::unexpected(std::string(kInvalidUrl));
    const std::string normalised = parsed->serialize();
    auto launched = gio::launch_default_for_uri(normalised);
    if (launched) return kOk;
    if (launched.error().kind == gio::LaunchError::Kind::start_failed) {
        return std::unexpected(std::string(kBrowserStartFailedPrefix) + launched.error().message);
    }
    return std::unexpected(std::string(kBrowserFailed));
}

void install_open_external(Operations& ops) {
    ops.open_external = [](std::string url) { return open_external(url); };
}

}  // namespace varn::desktop
