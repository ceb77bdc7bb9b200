#pragma once
// Long replies to a page, handed over apart from their message (see
// `framework::kReplyApartBytes`): as the string argument of a call into the
// calling document, which WebKit passes on as text, where a message reply is
// first made into a script value in this process. Main thread only.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace varn::platform {

// Calls `window.__WEBSHELL_REPLY__(key, call_id, encoded)` in the view's top
// document; the page interface there settles its call `call_id` once, and
// only when `key` is its own.
void send_reply_apart(WebKitWebView* view, const std::string& key, std::uint64_t call_id, std::string encoded);

}  // namespace varn::platform
