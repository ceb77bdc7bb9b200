#pragma once
// The readers that take each argument out of a page command call.
//
// Every reader fails with the final text the page receives: a payload
// argument's failure is always wrapped as
//   invalid args `KEY` for command `NAME`: INNER
// so a page can tell which argument of which command was refused.
#include "core/app.hpp"
#include "core/call.hpp"
#include "json/json.hpp"
#include "util/text.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varn {

// Texts of the command interface, byte for byte.
inline constexpr std::string_view kBytesPayloadText =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
inline constexpr std::string_view kMissingKeyText = "command {} missing required key {}";
inline constexpr std::string_view kInvalidArgsText = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";
// What the readers expect, in the JSON reader's wording.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";

std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);

enum class Presence { required, optional };

// The value stored under `key` in the call's JSON object payload. A raw-bytes
// payload fails; an absent key (any payload that is not an object counts as
// holding no key) fails when required and gives nullptr when optional. The
// pointer points into the call's payload.
Result<const json::Value*> command_arg_lookup(std::string_view command, std::string_view key, const CommandCall& call,
                                              Presence presence = Presence::required);

// text: a JSON string; null fails.
Result<std::string> command_arg_string(std::string_view command, std::string_view key, const CommandCall& call);
// optional text: absent or null give none.
Result<std::optional<std::string>> command_arg_optional_string(std::string_view command, std::string_view key,
                                                               const CommandCall& call);
Result<bool> command_arg_bool(std::string_view command, std::string_view key, const CommandCall& call);
// list of texts: an array whose elements are all strings; a bad element fails
// with the invalid-type text for that element.
Result<std::vector<std::string>> command_arg_string_list(std::string_view command, std::string_view key,
                                                         const CommandCall& call);
// optional JSON value: any value, taken unchanged; absent or null give none.
Result<std::optional<json::Value>> command_arg_optional_json(std::string_view command, std::string_view key,
                                                             const CommandCall& call);
// A record under `key`, read by its module's reader: any function from the
// JSON value to the record or the reader's text, which is wrapped like every
// argument failure. The record reader of every command, whatever its record.
template <typename T>
Result<T> command_arg_record(std::string_view command, std::string_view key, const CommandCall& call,
                             Result<T> (*reader)(const json::Value&)) {
    auto found = command_arg_lookup(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    auto read = reader(**found);
    if (!read) return std::unexpected(invalid_args_text(key, command, read.error()));
    return read;
}

// The implicit arguments; none of them reads the payload.
Result<WindowLabel> get_invoking_webview_window(const CommandCall& call);
// Throws std::logic_error for a call without an application handle, which
// the dispatcher answers like any failure.
App& app_handle_from_webview(const CommandCall& call);
AppState& app_state_command_arg(const CommandCall& call);

}  // namespace varn
