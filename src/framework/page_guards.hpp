#pragma once
// What the web view layer decides for itself about what a page starts
// without the command bridge: downloads, and which address a window may
// show. Pure rules, so they are tested without a display.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace varn::framework {

// Whether a Content-Disposition value makes the response a download: its
// type is "attachment" (any case), with or without parameters.
bool is_attachment(std::string_view content_disposition);

// The origin a download comes from ("https://host[:port]"): an http or https
// address's own, a blob address's creator's ("blob:https://host/id"); empty
// for addresses that carry none (data:, about:, file:), which therefore
// never match a trusted origin.
std::string download_origin(std::string_view url);

// Whether a download from `url` may be offered to the user: it comes from
// `trusted_origin` exactly (scheme, host and port).
bool may_offer_download(std::string_view url, std::string_view trusted_origin);

// Whether the load of a new top document was started by a document of the
// origin of the one shown now (`shown_url`), or by the program or the user;
// false when a document of another origin started it: a frame of another
// origin may not replace the page around it. The web view does not say who
// started a navigation; the load's request does, in what the web engine
// itself sets and no page can forge: `referer` names the document that
// started it (or its origin), unless a referrer policy left it out, and
// `fetch_site` (its Sec-Fetch-Site) says how that document's origin stands
// to the load's address `url`: "same-origin", "same-site", "cross-site", or
// "none" for a load no document started. A load whose starter cannot be
// told (no referrer, and another origin than the address's) is refused.
// Where no web page is shown yet, every load passes.
bool top_load_from_shown_origin(std::string_view shown_url, std::string_view url, std::string_view referer,
                                std::string_view fetch_site);

// Whether the load of a new top document is a link dropped on a window that
// holds the pages of one origin (`held_origin`, "https://host[:port]"; empty
// for none) which would bring another origin in. WebKit loads a dropped link
// as if the user had typed it: no document started it (no `referer` and no
// `fetch_site`, or Sec-Fetch-Site "none"), and nothing in the request tells
// it from the program's own loads, so the address the program loaded last
// (`program_url`) is told apart by the window.
bool dropped_link_of_another_origin(std::string_view url, std::string_view referer, std::string_view fetch_site,
                                    std::string_view held_origin, std::string_view program_url);

// What of a drop's address list (text/uri-list: one address a line, "#"
// lines are comments) a web view may be given: its files' addresses (file:),
// each trimmed, one a line with CRLF; empty when it has none. WebKit loads
// the first address of a drop that no page under the pointer takes into the
// top document, and runs a javascript: one there, unasked; a file: address
// it loads is refused by every window's navigation rule, and a page that
// takes the drop still gets its files.
std::string dropped_file_addresses(std::string_view uri_list);

// Admits at most `limit` events within any `span`; a refused event does not
// count. One per page for the downloads it may start, like the limit on
// browser starts.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    RateLimit(std::size_t limit, Clock::duration span) : limit_(limit), span_(span) {}
    bool admit(Clock::time_point now = Clock::now());

private:
    std::size_t limit_;
    Clock::duration span_;
    std::deque<Clock::time_point> recent_;
};

// The file name proposed in the save dialog: the last part of the page's
// suggestion without control characters, the bidirectional ones that
// reorder what the user reads included; "download" when nothing is left.
std::string proposed_file_name(std::string_view suggested);

}  // namespace varn::framework
