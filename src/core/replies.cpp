/*
 * Encodes each reply kind as JSON text, and hands a finished reply or a failure to the call's
 * responder.
 */
#include "core/replies.hpp"

#include <utility>

namespace varn {

std::string json_value_to_text(const json::Value& value) { return json::dump(value); }

std::string reply_none() { return "null"; }

std::string reply_text(const std::string& text) { return json::dump(json::Value(text)); }

std::string reply_text_list(const std::vector<std::string>& list) {
    json::Value array = json::Value::array();
    for (const auto& item : list) array.push_back(item);
    return json::dump(array);
}

std::string reply_json(const json::Value& value) { return json_value_to_text(value); }

std::string reply_record(const JsonText& record) { return record.text; }

// The failure message goes through Responder::fail, which wraps it as a JSON string. The result
// tells whether this answer was the one delivered.
bool send_command_response(const Responder& responder, EncodedReply reply) {
    if (reply) return responder.succeed(std::move(*reply));
    return responder.fail(reply.error());
}

}  // namespace varn
