/*
 * Implements the argument readers. Each one looks its key up through command_arg_lookup, which
 * settles the raw-bytes and absent-key cases, then checks the JSON type and copies the value out.
 * Every payload failure leaves through refuse, so the page always receives the invalid-args
 * wrapping with the key and command filled in, and the inner text gives the reason. The implicit
 * readers take the window label and the application handle from the call itself.
 */
#include "core/command_args.hpp"

#include "json/serde.hpp"

#include <stdexcept>
#include <utility>

namespace varn {

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return util::fill_text(kBytesPayloadText, {command, key});
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return util::fill_text(kMissingKeyText, {command, key});
}

// The parameters follow the order of the template's placeholders, key before command.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
    return util::fill_text(kInvalidArgsText, {key, command, inner});
}

namespace {

// Takes command before key, unlike invalid_args_text, and swaps them when it builds the text.
std::unexpected<std::string> refuse(std::string_view command, std::string_view key, std::string_view inner) {
    return std::unexpected(invalid_args_text(key, command, inner));
}

}  // namespace

Result<const json::Value*> command_arg_lookup(std::string_view command, std::string_view key, const CommandCall& call,
                                              Presence presence) {
    // A raw-bytes payload fails even for an optional key, because there is no object to search.
    if (std::holds_alternative<RawBytes>(call.payload)) return refuse(command, key, bytes_payload_text(command, key));
    const json::Value& payload = std::get<json::Value>(call.payload);
    // An array, string or other non-object payload skips the search and is treated as holding no
    // key.
    if (payload.is_object()) {
        // Exact, byte-wise key match; nlohmann's find compares keys as strings.
        auto it = payload.find(std::string(key));
        if (it != payload.end()) return &*it;
    }
    // An absent optional key is a success holding nullptr, not an error, so callers must check the
    // pointer before dereferencing it.
    if (presence == Presence::optional) return nullptr;
    return refuse(command, key, missing_key_text(command, key));
}

Result<std::string> command_arg_string(std::string_view command, std::string_view key, const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    const json::Value& value = **found;
    if (!value.is_string()) return refuse(command, key, json::invalid_type(value, kExpectString));
    return value.get<std::string>();
}

Result<std::optional<std::string>> command_arg_optional_string(std::string_view command, std::string_view key,
                                                               const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call, Presence::optional);
    if (!found) return std::unexpected(std::move(found.error()));
    // An absent key and an explicit null both become an empty optional, so a command cannot tell
    // them apart.
    if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>{};
    const json::Value& value = **found;
    if (!value.is_string()) return refuse(command, key, json::invalid_type(value, kExpectString));
    return std::optional<std::string>(value.get<std::string>());
}

Result<bool> command_arg_bool(std::string_view command, std::string_view key, const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    const json::Value& value = **found;
    if (!value.is_boolean()) return refuse(command, key, json::invalid_type(value, kExpectBool));
    return value.get<bool>();
}

Result<std::vector<std::string>> command_arg_string_list(std::string_view command, std::string_view key,
                                                         const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    const json::Value& value = **found;
    if (!value.is_array()) return refuse(command, key, json::invalid_type(value, kExpectSequence));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const json::Value& element : value) {
        // The first non-string element ends the read with no partial list: for ["a", 1] the inner
        // text describes the element 1, not the whole array.
        if (!element.is_string()) return refuse(command, key, json::invalid_type(element, kExpectString));
        out.push_back(element.get<std::string>());
    }
    return out;
}

Result<std::optional<json::Value>> command_arg_optional_json(std::string_view command, std::string_view key,
                                                             const CommandCall& call) {
    auto found = command_arg_lookup(command, key, call, Presence::optional);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<json::Value>{};
    // Copies the value, so the result does not point into the call's payload.
    return std::optional<json::Value>(**found);
}

Result<WindowLabel> get_invoking_webview_window(const CommandCall& call) {
    // An empty label means the calling web view belongs to no window.
    if (call.window.empty()) return std::unexpected(std::string(kNotAWebviewWindow));
    return call.window;
}

App& app_handle_from_webview(const CommandCall& call) {
    if (call.app == nullptr) throw std::logic_error("command call without an application handle");
    return *call.app;
}

// Goes through app_handle_from_webview, so a call without a handle throws here as well.
AppState& app_state_command_arg(const CommandCall& call) { return app_handle_from_webview(call).state(); }

}  // namespace varn
