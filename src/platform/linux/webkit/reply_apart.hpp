#pragma once
// Long replies to a page, handed over apart from their message (see
// `framework::kReplyApartBytes`): in pieces, each the string argument of a
// call into the calling document, which WebKit passes on as text, where a
// message reply is first made into a script value in this process. Main
// thread only.
#include "core/responder.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string_view>

namespace varn::platform {

// Whether the reply can go apart: GLib carries the pieces as strings, which
// must be UTF-8 without NUL bytes (any JSON text our writers make is). Other
// text takes the message's way, as a short reply would.
bool can_send_apart(std::string_view json_text);

// The answer in a form that can go apart: bytes that are not UTF-8, and NUL
// bytes (no JSON text of ours has either), become U+FFFD, as a page would
// read them from a message reply. For an answer that must go apart, its
// message having been answered already.
Answer sendable_apart(const Answer& answer);

// The arguments of one piece's call, a{sv} of "k" (the key), "i" (the call
// id), "r" (`head` then `text`) and "m" (1 before the last piece, else 0),
// laid out by hand in GLib's serialised form (a full reference, owned by
// the caller). `key`, `head` and `text` must pass can_send_apart.
GVariant* reply_piece_arguments(std::string_view key, std::uint64_t call_id, std::string_view head,
                                std::string_view text, bool more);

// Calls `window.__WEBSHELL_REPLY__(key, call_id, piece, more)` in the view's
// top document once a piece, in order; the page interface there joins the
// pieces of its call `call_id` and settles it once the last has come, and
// only when `key` is its own. The answer's text can be sent apart.
void send_reply_apart(WebKitWebView* view, std::string_view key, std::uint64_t call_id, const Answer& answer);

}  // namespace varn::platform
