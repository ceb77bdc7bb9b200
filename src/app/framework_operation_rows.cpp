#include "app/framework_operation_rows.hpp"

#include "app/shortcuts.hpp"
#include "core/window_commands.hpp"
#include "config/configuration.hpp"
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
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// Events whose receivers take them as the program's own word: the overlay
// shows the first as the screen, the bridge hands the next two to whoever
// waits for a screenshot, the chat panel starts a capture on the fourth, and
// the approval dialog of "main" takes answers on the last.
constexpr std::string_view kNativeOnlyEvents[] = {"varn-capture-image", "varn-capture-complete",
                                                  "varn-capture-cancelled", kGlobalCaptureRequestEvent,
                                                  kMainInViewEvent};

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kEmit = "plugin:event|emit";
constexpr std::string_view kEmitTo = "plugin:event|emit_to";

// The framework operations read their arguments from an object; any other
// payload (raw bytes included) counts as one without members.
const json::Value& operation_args(const CommandCall& call) {
    static const json::Value empty = json::Value::object();
    const json::Value* args = std::get_if<json::Value>(&call.payload);
    return args != nullptr && args->is_object() ? *args : empty;
}

// A refused argument names the operation and everything it expects, not the
// one member, as the pages' framework layer words it.
std::unexpected<std::string> bad_args(std::string_view command, std::string_view expected) {
    return std::unexpected(util::fill_text(kBadEventArgs, {command, expected}));
}

// The argument readers of the framework operations' rows.
struct event_name {
    std::string_view expected;
    using param = std::string;
    Result<std::string> read(std::string_view command, const CommandCall& call) const {
        const json::Value& args = operation_args(call);
        auto it = args.find("event");
        if (it == args.end() || !it->is_string()) return bad_args(command, expected);
        std::string event = it->get<std::string>();
        if (!valid_event_name(event)) return std::unexpected(std::string(kBadEventName));
        return event;
    }
};

struct emit_target {
    std::string_view expected;
    using param = std::string;
    Result<std::string> read(std::string_view command, const CommandCall& call) const {
        const json::Value& args = operation_args(call);
        auto it = args.find("target");
        if (it == args.end() || !it->is_string()) return bad_args(command, expected);
        return it->get<std::string>();
    }
};

struct listener_id {
    std::string_view expected;
    using param = std::uint64_t;
    Result<std::uint64_t> read(std::string_view command, const CommandCall& call) const {
        const json::Value& args = operation_args(call);
        auto it = args.find("eventId");
        if (it == args.end() || !it->is_number_unsigned()) return bad_args(command, expected);
        return it->get<std::uint64_t>();
    }
};

// The payload as sent; null when there is none.
struct event_payload {
    using param = json::Value;
    Result<json::Value> read(std::string_view, const CommandCall& call) const {
        const json::Value& args = operation_args(call);
        auto it = args.find("payload");
        return it == args.end() ? json::Value() : *it;
    }
};

struct all_args {
    using param = json::Value;
    Result<json::Value> read(std::string_view, const CommandCall& call) const { return operation_args(call); }
};

// The calling window's label as the framework knows it; empty for a web view
// that is not a window's (which the event bus then knows by that).
struct caller_label {
    using param = std::string;
    Result<std::string> read(std::string_view, const CommandCall& call) const { return call.window; }
};

Done emit_event(platform::WebShell& shell, const std::string& event, const json::Value& payload,
                const std::optional<std::string>& target, const std::string& window) {
    const std::string sender = "page:" + window;
    if (!shell.events().may_send(event, sender)) return std::unexpected(util::fill_text(kNativeOnlyEventText, {event}));
    shell.emit(event, payload, target, sender);
    return kOk;
}

}  // namespace

void reserve_native_events(framework::EventBus& events) {
    for (std::string_view event : kNativeOnlyEvents) events.reserve_for_native(std::string(event));
}

std::vector<CommandRow> framework_operation_rows(platform::WebShell& shell,
                                                 const config::Configuration& configuration) {
    using enum Runs;
    platform::WebShell* web = &shell;
    std::vector<CommandRow> rows{
        command(kListen, inline_call, event_name{"{event}"}, caller_label{},
                [web](std::string event, std::string window) -> Result<json::Value> {
                    return json::Value(web->events().listen(window, event));
                }),
        command(kUnlisten, inline_call, listener_id{"{event, eventId}"}, caller_label{},
                [web](std::uint64_t id, std::string window) -> Done {
                    web->events().unlisten(window, id);
                    return kOk;
                }),
        command(kEmit, inline_call, event_name{"{event, payload}"}, event_payload{}, caller_label{},
                [web](std::string event, json::Value payload, std::string window) {
                    return emit_event(*web, event, payload, std::nullopt, window);
                }),
        command(kEmitTo, inline_call, event_name{"{target, event, payload}"}, emit_target{"{target, event, payload}"},
                event_payload{}, caller_label{},
                [web](std::string event, std::string target, json::Value payload, std::string window) {
                    return emit_event(*web, event, payload, target, window);
                }),
    };
    for (const auto& [key, admitted] : configuration.access.allowed) {
        const std::string_view name = key;
        if (!name.starts_with("plugin:") || name == kListen || name == kUnlisten || name == kEmit || name == kEmitTo)
            continue;
        rows.push_back(
            command(name, inline_call, all_args{}, caller_label{}, [name](json::Value args, std::string window) {
                return config::handle_framework_operation(name, args, window);
            }));
    }
    return rows;
}

}  // namespace varn
