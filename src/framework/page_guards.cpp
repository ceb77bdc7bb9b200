#include "framework/page_guards.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

#include <algorithm>

namespace varn::framework {

bool is_attachment(std::string_view value) {
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    constexpr std::string_view kAttachment = "attachment";
    if (type.size() != kAttachment.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (util::ascii_lower(type[i]) != kAttachment[i]) return false;
    }
    return true;
}

std::string download_origin(std::string_view url) {
    constexpr std::string_view kBlob = "blob:";
    if (url.size() > kBlob.size() && util::leading_scheme(url) == "blob") url.remove_prefix(kBlob.size());
    auto parsed = util::parse_url(url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) return {};
    return parsed->origin();
}

namespace {

// The origin of an http or https address; empty for any other.
std::string web_origin(std::string_view url) {
    auto parsed = util::parse_url(url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) return {};
    return parsed->origin();
}

}  // namespace

bool top_load_from_shown_origin(std::string_view shown_url, std::string_view url, std::string_view referer,
                                std::string_view fetch_site) {
    if (fetch_site == "none") return true;
    const std::string shown = web_origin(shown_url);
    if (shown.empty()) return true;
    if (!referer.empty()) return web_origin(referer) == shown;
    // No referrer: the policy of the shown page (or of the link) left it
    // out. Only a load of the starter's own origin still tells who it was.
    if (fetch_site == "same-origin") return web_origin(url) == shown;
    // A request the engine said nothing of (no page's request goes without
    // it): the navigation filter alone decides, as for the program's loads.
    return fetch_site.empty();
}

bool dropped_link_of_another_origin(std::string_view url, std::string_view referer, std::string_view fetch_site,
                                    std::string_view held_origin, std::string_view program_url) {
    const bool no_document_started = fetch_site == "none" || (referer.empty() && fetch_site.empty());
    if (held_origin.empty() || !no_document_started || url == program_url) return false;
    const auto held = util::parse_url(held_origin);
    const auto target = util::parse_url(url);
    return !held || !target || target->origin() != held->origin();
}

std::string dropped_file_addresses(std::string_view uri_list) {
    std::string kept;
    while (!uri_list.empty()) {
        const std::size_t end = std::min(uri_list.find('\n'), uri_list.size());
        std::string_view line = uri_list.substr(0, end);
        uri_list.remove_prefix(std::min(end + 1, uri_list.size()));
        // Trimmed as a browser reads an address: C0 controls and blanks at
        // both ends.
        while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20) line.remove_prefix(1);
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
        if (util::leading_scheme(line) != "file") continue;
        kept.append(line);
        kept.append("\r\n");
    }
    return kept;
}

bool may_offer_download(std::string_view url, std::string_view trusted_origin) {
    auto trusted = util::parse_url(trusted_origin);
    if (!trusted) return false;
    std::string origin = download_origin(url);
    return !origin.empty() && origin == trusted->origin();
}

namespace {

// The length of the bidirectional control that starts `text` (U+202A to
// U+202E, U+2066 to U+2069, three bytes each in UTF-8), or 0. They turn the
// shown order of a name around: "photo\u202Egnp.exe" reads "photoexe.png".
std::size_t bidi_control_length(std::string_view text) {
    if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) return 0;
    const auto second = static_cast<unsigned char>(text[1]), third = static_cast<unsigned char>(text[2]);
    const bool embedding = second == 0x80 && third >= 0xAA && third <= 0xAE;
    const bool isolate = second == 0x81 && third >= 0xA6 && third <= 0xA9;
    return embedding || isolate ? 3 : 0;
}

}  // namespace

std::string proposed_file_name(std::string_view suggested) {
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string out;
    for (std::size_t i = 0; i < suggested.size();) {
        if (const std::size_t skip = bidi_control_length(suggested.substr(i))) {
            i += skip;
            continue;
        }
        const char c = suggested[i++];
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
    }
    if (out.empty() || out == "." || out == "..") return "download";
    return out;
}

bool RateLimit::admit(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= span_) recent_.pop_front();
    if (recent_.size() >= limit_) return false;
    recent_.push_back(now);
    return true;
}

}  // namespace varn::framework
