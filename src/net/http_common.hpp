#pragma once
// What both HTTP clients share (libcurl's on Linux, WinHTTP's on Windows):
// the request checks, the redirect rules and the form's part headers, so the
// two send the same requests and follow the same hops.
#include "net/http_client.hpp"
#include "util/url.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varn::net {

bool is_token(std::string_view s);
// Free of CR, LF and NUL: a value that cannot start a header line of its own.
bool is_safe_header_value(std::string_view v);
bool has_header(const Headers& headers, std::string_view lower_name);
bool is_redirect(int status);

// The next hop of a redirect under the request's policy: nothing when the
// response is final (no redirect, no policy to follow, no usable Location),
// the error that ends the chain (more than kMaxRedirects hops, a hop off
// https), or the next URL, with `request` changed as the status says (a
// 301/302/303 turns into a GET without body except for HEAD; credentials
// stay behind when the origin changes). `hop` counts the hops taken so far.
std::optional<std::expected<util::Url, HttpError>> next_hop(Request& request, const util::Url& current, int hop,
                                                            int status, const Headers& headers);

// Names and file names in a part's Content-Disposition: '"', CR and LF are
// percent-encoded the way browsers write form data, so no name can close the
// quoted string or start a header line of its own; NUL too, which would cut
// the header line short.
std::string escape_disposition(std::string_view s);

// "Content-Disposition: form-data; name=\"...\"[; filename=\"...\"]"
std::string part_disposition(const FormPart& part);

}  // namespace varn::net
