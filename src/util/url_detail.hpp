#pragma once
// The parts of the URL parser that both systems share, and the step each
// system parses a hierarchical URL with (libcurl, or a strict reader where
// there is no libcurl).
#include "util/url.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varn::util::url_detail {

bool is_alpha(char c);
bool is_digit(char c);
// The scheme at the front of `text` ("https" of "https://..."), as written,
// when the text starts with one followed by ":".
std::optional<std::string_view> scheme_prefix(std::string_view text);
bool has_forbidden_byte(std::string_view text);
// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input);
// Moves "?query" and "#fragment" off the end of `rest` into `url`; the rest
// is the path.
std::string_view take_query_and_fragment(std::string_view rest, Url& url);
std::expected<Url, std::string> parse_opaque(std::string_view text, std::string_view scheme);

// "scheme://authority..." by the strict rules, once parse_url has refused
// blanks, controls and a backslash in the authority.
std::expected<Url, std::string> parse_hierarchical(std::string_view text);

// The browser's rules, in the steps both systems share.
bool has_control_or_blank(std::string_view text);
// Browsers drop tabs and line breaks anywhere in an address and blanks and
// control bytes at its ends.
std::string clean_input(std::string_view text);
// In a special URL a backslash before the query counts as "/".
void backslashes_to_slashes(std::string& text, std::size_t from);
// "path?query#fragment" with each part percent-encoded as browsers do.
std::string escape_tail(std::string_view tail);
// "scheme://authority" + an escaped tail, whose authority holds no blank or
// control byte, read by the browser's rules; errors are the kUrl texts.
std::expected<Url, std::string> parse_browser_hierarchical(const std::string& normal);

}  // namespace varn::util::url_detail
