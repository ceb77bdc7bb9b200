#pragma once
// How each kind of command result is written for the page. Every reply is
// compact JSON text; a failure is its message as a JSON string.
#include "core/app.hpp"
#include "core/responder.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace varn {

// Compact JSON text; objects come out with their keys in ascending byte order.
std::string json_value_to_text(const json::Value& value);

// Reply kinds.
std::string reply_none();                                           // null
std::string reply_text(const std::string& text);                    // a JSON string
std::string reply_text_list(const std::vector<std::string>& list);  // a JSON array of strings
std::string reply_json(const json::Value& value);                   // the value, keys sorted
std::string reply_record(const JsonText& record);                   // the module's own text, unchanged

// An encoded reply, or the failure's message.
using EncodedReply = Result<std::string>;

// Hands the reply or the failure (as a JSON string) to the responder.
// False when the call had been answered before.
bool send_command_response(const Responder& responder, EncodedReply reply);

}  // namespace varn
