#pragma once
// The page side of the command bridge: the `window.__WEBSHELL__` object that
// every page of our windows finds, and the wire format between it and the
// native side.
//
// Only the top frame gets the script (the web view installs it for the main
// frame, at document start). It keeps a per-load random key in its closure,
// together with its own saved reference to the message handler's
// postMessage; every message carries the key. Frames other than the top one
// can reach the message handler too (WebKit exposes it to every frame), but
// they never see the key, so the native side refuses what they send.
#include "core/call.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace varn::framework {

// The WebKit script message handler the page interface posts to.
inline constexpr std::string_view kMessageHandlerName = "varnShell";
// The one the page interface tells the program through, just before each
// script dialog or print of its own document, what it is about to ask:
// the key, the kind ("alert", "confirm", "prompt", "print") and the
// message, each on a line of its own (the message may have more lines).
inline constexpr std::string_view kDialogHandlerName = "varnDialog";

// The page interface for one document: `key` is the caller key of the load
// the script is installed for (hex digits only). Only a document of
// `origin` ("https://host[:port]", as a page's location.origin says it)
// gets it; an empty `origin` admits every top document of the window.
std::string page_interface_script(std::string_view key, std::string_view origin);

struct PageMessage {
    std::string key;
    // The page's number for the call (1, 2, ...); 0 when the page sent none.
    std::uint64_t call_id = 0;
    // The command and its payload; the receiver adds where the call came
    // from and whom to answer.
    CommandCall call;
};

// Reads one message as the page interface writes it. The error text is meant
// for the page.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// What the page interface receives back: the outcome flag, then the reply
// (or failure value) as JSON text.
std::string page_answer_text(const Answer& answer);

// A reply at least this long (encoded) goes to the page apart from its
// message: the message's own reply carries kReplySentApart, and the encoded
// reply arrives in pieces, each the argument of a call to the calling
// document's `window.__WEBSHELL_REPLY__(key, call_id, piece, more)` (`more`
// is 1 before the last piece, 0 on it), in order; the page joins them. WebKit
// turns a message reply into a script value in this process before sending
// it, which for megabytes takes several times as long as handing over text.
// A reply not ready while its message is being received goes apart the same
// way, whatever its length: the web view keeps nothing of a message after.
inline constexpr std::size_t kReplyApartBytes = 1u << 20;
inline constexpr std::string_view kReplySentApart = "2";
// At most this many bytes a piece. Most copies WebKit makes on the way (in
// this process, across processes, into the page) are then this small and
// reuse the memory the piece before them freed, where each copy of the whole
// reply at once lands on fresh pages: faulting those in costs far more than
// the copying itself.
inline constexpr std::size_t kReplyPieceBytes = 256u << 10;

// Where the piece of `text` that starts at `from` ends: at most
// kReplyPieceBytes on, moved back so no UTF-8 sequence is cut (each piece
// must be text of its own). Always past `from` while text is left.
std::size_t reply_piece_end(std::string_view text, std::size_t from);

// The script that hands one event to the page's listeners; `key` must be the
// key of the document now shown, so a page cannot fake native deliveries.
std::string event_delivery_script(std::string_view key, std::string_view event, const json::Value& payload);
// The body of a function that hands the event over as event_delivery_script
// does and returns what settles to true once the page's listeners have
// taken it (anything else: not taken, as for a page without the interface
// or the key of a document no longer shown).
std::string event_handover_body(std::string_view key, std::string_view event, const json::Value& payload);

// The text a page receives for a message that is not well formed.
inline constexpr std::string_view kBadMessageText = "malformed bridge message: {}";

}  // namespace varn::framework
