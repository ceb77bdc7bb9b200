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
#include "json/json.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace varn::framework {

// The WebKit script message handler the page interface posts to.
inline constexpr std::string_view kMessageHandlerName = "varnShell";

// The page interface for one document: `key` is the caller key of the load
// the script is installed for (hex digits only).
std::string page_interface_script(std::string_view key);

// A payload the page sent as raw bytes (an ArrayBuffer or typed array).
struct PageBytes {
    std::string bytes;
};

struct PageMessage {
    std::string key;
    std::string command;
    std::variant<json::Value, PageBytes> payload;
};

// Reads one message as the page interface writes it. The error text is meant
// for the page.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// What the page interface receives back: the outcome flag and the reply (or
// failure value) as JSON text.
std::string encode_reply(bool ok, std::string_view json_text);

// The script that hands one event to the page's listeners; `key` must be the
// key of the document now shown, so a page cannot fake native deliveries.
std::string event_delivery_script(std::string_view key, std::string_view event, const json::Value& payload);

// The text a page receives for a message that is not well formed.
inline constexpr std::string_view kBadMessageText = "malformed bridge message: {}";

}  // namespace varn::framework
