#pragma once
// A page's call, in the one shape it keeps from the web view that receives
// it to the operation that answers it: the web view fills in what the page
// sent and where it came from, start-up adds the application handle, and the
// router, the dispatcher and the argument readers all read this same value.
// Its answer goes back through `responder`, which takes one answer and drops
// any later one.
#include "core/responder.hpp"
#include "json/json.hpp"

#include <string>
#include <variant>

namespace varn {

class App;

// A payload the page sent as raw bytes (an ArrayBuffer or typed array)
// instead of a JSON value. No command takes one, so every payload argument
// fails on it.
struct RawBytes {
    std::string bytes;
};

using Payload = std::variant<json::Value, RawBytes>;

struct CommandCall {
    // The command as the page passed it, compared byte for byte.
    std::string name;
    Payload payload = json::Value::object();
    // The label of the window that holds the calling web view; empty when
    // the web view is not a window's.
    std::string window;
    // The page's context for the access check: "local" for a built-in page,
    // else the page's full URL.
    std::string context;
    // The application handle; never null for a call the program routes.
    App* app = nullptr;
    Responder responder;
};

}  // namespace varn
