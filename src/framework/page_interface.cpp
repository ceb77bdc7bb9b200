/*
 * Builds the page interface script for one document by filling the placeholders of a built-in
 * template, and reads what that script posts back into a PageMessage. Answers go back as a
 * one-character outcome flag followed by JSON text. A long reply is cut into UTF-8-whole pieces
 * with reply_piece_end. Events go to the page as a script that calls the page's delivery function
 * with the document's key, either as a statement or as the body of a function that returns the
 * call's result.
 */
#include "framework/page_interface.hpp"

#include "json/text.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

#include <string>

namespace varn::framework {
namespace embedded {
extern const unsigned char kPageInterfaceJs[];
extern const std::size_t kPageInterfaceJsSize;
}  // namespace embedded

namespace {

// page_interface.js, built in; each document's copy gets its own key in
// place of @KEY@.
std::string_view script_template() {
    return {reinterpret_cast<const char*>(embedded::kPageInterfaceJs), embedded::kPageInterfaceJsSize};
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that itself contains `what` is
    // never replaced again and the loop cannot run forever.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

std::string bad_message(std::string_view why) { return util::fill_text(kBadMessageText, {why}); }

}  // namespace

std::string page_interface_script(std::string_view key, std::string_view origin) {
    std::string out(script_template());
    replace_all(out, "@KEY@", key);
    // The origin goes in as a quoted JSON string, so it is a script string literal; the key goes
    // in raw, which the header allows because it holds hex digits only.
    replace_all(out, "@ORIGIN@", json::quote(origin));
    replace_all(out, "@DIALOG_NAME@", kDialogHandlerName);
    replace_all(out, "@NAME@", kMessageHandlerName);
    replace_all(out, "@APART@", kReplySentApart);
    return out;
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
    // The length is checked before parsing, so an oversized text is refused without building any
    // value.
    if (text.size() > json::kPageMessageLimit) return std::unexpected(json::message_too_large_text());
    auto parsed = json::parse(text, json::page_message_options());
    if (!parsed) return std::unexpected(bad_message(parsed.error().text()));
    json::Value& v = *parsed;
    if (!v.is_object()) return std::unexpected(bad_message("not an object"));
    auto k = v.find("k");
    auto c = v.find("c");
    if (k == v.end() || !k->is_string()) return std::unexpected(bad_message("no key"));
    if (c == v.end() || !c->is_string()) return std::unexpected(bad_message("no command"));
    PageMessage out;
    // Moved out: the parsed message is dropped once read.
    out.key = std::move(k->get_ref<std::string&>());
    out.call.name = std::move(c->get_ref<std::string&>());
    // A missing, negative or fractional "i" leaves call_id at 0.
    if (auto i = v.find("i"); i != v.end() && i->is_number_unsigned()) out.call_id = i->get<std::uint64_t>();
    // "b" wins over "a" when both are present; its text must decode as base64 and becomes raw
    // bytes. With neither member the payload is an empty object.
    if (auto b = v.find("b"); b != v.end()) {
        if (!b->is_string()) return std::unexpected(bad_message("bytes are not base64 text"));
        auto bytes = util::base64_decode(b->get_ref<const std::string&>());
        if (!bytes) return std::unexpected(bad_message("bytes are not base64 text"));
        out.call.payload = RawBytes{std::move(*bytes)};
    } else if (auto a = v.find("a"); a != v.end()) {
        out.call.payload = std::move(*a);
    } else {
        out.call.payload = json::Value::object();
    }
    return out;
}

std::string page_answer_text(const Answer& answer) {
    std::string out;
    out.reserve(answer.json.size() + 1);
    // An answer with ok set and json "{}" becomes "1{}".
    out.push_back(answer.ok ? '1' : '0');
    out.append(answer.json);
    return out;
}

std::size_t reply_piece_end(std::string_view text, std::size_t from) {
    if (from >= text.size()) return text.size();
    std::size_t end = from + kReplyPieceBytes;
    if (end >= text.size()) return text.size();
    // A UTF-8 sequence is at most 4 bytes: past 3 continuation bytes the
    // text is not UTF-8 there, and any cut will do.
    for (int back = 0; back < 3 && end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    return end;
}

namespace {

std::string delivery_call(std::string out, std::string_view key, std::string_view event, const json::Value& payload) {
    // The `&&` guard makes the script do nothing on a page that has no delivery function.
    out.append("window.__WEBSHELL_DELIVER__&&window.__WEBSHELL_DELIVER__(\"");
    out.append(key);
    out.append("\",");
    json::dump_to(out, json::Value(std::string(event)));
    out.push_back(',');
    json::dump_to(out, payload);
    out.append(");");
    return out;
}

}  // namespace

std::string event_delivery_script(std::string_view key, std::string_view event, const json::Value& payload) {
    return delivery_call(std::string(), key, event, payload);
}

std::string event_handover_body(std::string_view key, std::string_view event, const json::Value& payload) {
    // The "return " prefix turns the call into a function body that yields whatever the delivery
    // function returns.
    return delivery_call("return ", key, event, payload);
}

}  // namespace varn::framework
