/*
 * Handles the "plugin:" calls of pages. The event bus operations are answered here on the web
 * shell's bus, with event names checked and the native-only events refused to page senders. Every
 * other key goes to the configuration module's framework operations. Each path answers through the
 * call's responder and returns true.
 */
#include "app/plugin_commands.hpp"

#include "app/shortcuts.hpp"
#include "config/framework_operations.hpp"
#include "framework/event_bus.hpp"
#include "platform/linux/webkit/web_shell.hpp"
#include "util/text.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace varn {

namespace {

// Event names pages may use: the characters the native side emits with.
bool valid_event_name(const std::string& name) {
    // An empty name is rejected, and so is any character outside letters, digits and - / : _. For
    // example, "varn-capture-image" passes and "a b" fails.
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// Events whose receivers take them as the program's own word: the overlay
// shows the first as the screen, the bridge hands the next two to whoever
// waits for a screenshot, and the chat panel starts a capture on the last.
constexpr std::string_view kNativeOnlyEvents[] = {"varn-capture-image", "varn-capture-complete",
                                                  "varn-capture-cancelled", kGlobalCaptureRequestEvent};

}  // namespace

void reserve_native_events(framework::EventBus& events) {
    // Marks each native-only name on the bus; handle_plugin's may_send check is what refuses these
    // events to page senders.
    for (std::string_view event : kNativeOnlyEvents) events.reserve_for_native(std::string(event));
}

bool handle_plugin(platform::WebShell& shell, CommandCall call) {
    const std::string& key = call.name;
    const json::Value* args = std::get_if<json::Value>(&call.payload);
    static const json::Value empty = json::Value::object();
    // A payload that is missing, not JSON or not an object acts as an empty object, so each lookup
    // fails with the "expected" message.
    if (!args || !args->is_object()) args = &empty;
    auto bad = [&](std::string_view expected) {
        call.responder.fail(util::fill_text(kBadEventArgs, {key, expected}));
        return true;
    };
    auto string_arg = [&](const char* name) -> std::optional<std::string> {
        auto it = args->find(name);
        if (it == args->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A missing payload is sent as a default-constructed value.
    auto payload_arg = [&]() -> json::Value {
        auto it = args->find("payload");
        return it == args->end() ? json::Value() : *it;
    };
    // Identifies the sender to may_send as "page:" followed by the calling window's label.
    const std::string sender = "page:" + call.window;

    if (key == "plugin:event|listen") {
        auto event = string_arg("event");
        if (!event) return bad("{event}");
        // The comma expression answers the failure and still returns true.
        if (!valid_event_name(*event)) return call.responder.fail(kBadEventName), true;
        auto id = shell.events().listen(call.window, *event);
        call.responder.succeed(json::dump(json::Value(id)));
        return true;
    }
    if (key == "plugin:event|unlisten") {
        auto it = args->find("eventId");
        // The eventId must be an unsigned number; a negative or fractional id gets the "expected"
        // message.
        if (it == args->end() || !it->is_number_unsigned()) return bad("{event, eventId}");
        shell.events().unlisten(call.window, it->get<std::uint64_t>());
        call.responder.succeed("null");
        return true;
    }
    if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
        auto event = string_arg("event");
        if (!event) return bad(key == "plugin:event|emit" ? "{event, payload}" : "{target, event, payload}");
        if (!valid_event_name(*event)) return call.responder.fail(kBadEventName), true;
        std::optional<std::string> target;
        // Only emit_to requires a target; emit leaves it empty.
        if (key == "plugin:event|emit_to") {
            target = string_arg("target");
            if (!target) return bad("{target, event, payload}");
        }
        // Checked after the arguments, so a malformed call is reported as malformed even when it
        // names a native-only event.
        if (!shell.events().may_send(*event, sender)) {
            return call.responder.fail(util::fill_text(kNativeOnlyEventText, {*event})), true;
        }
        shell.emit(*event, payload_arg(), target, sender);
        call.responder.succeed("null");
        return true;
    }
    auto answer = config::handle_framework_operation(key, *args, call.window);
    if (answer)
        call.responder.succeed(json::dump(*answer));
    else
        call.responder.fail(answer.error());
    return true;
}

}  // namespace varn
