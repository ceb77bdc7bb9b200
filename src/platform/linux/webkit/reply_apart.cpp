#include "platform/linux/webkit/reply_apart.hpp"

#include "framework/page_interface.hpp"

#include <cstring>
#include <string>

namespace varn::platform {
namespace {

// The property is the page interface's own, fixed before any page script.
constexpr const char* kDeliver = "window.__WEBSHELL_REPLY__(k, i, r, m);";

// A GVariant string over a copy of `head` + `text`, both valid UTF-8.
GVariant* piece_variant(std::string_view head, std::string_view text) {
    const std::size_t size = head.size() + text.size();
    auto* data = static_cast<char*>(g_malloc(size + 1));
    std::memcpy(data, head.data(), head.size());
    std::memcpy(data + head.size(), text.data(), text.size());
    data[size] = '\0';
    return g_variant_new_from_data(G_VARIANT_TYPE_STRING, data, size + 1, TRUE, g_free, data);
}

}  // namespace

bool can_send_apart(std::string_view json_text) {
    return g_utf8_validate_len(json_text.data(), static_cast<gssize>(json_text.size()), nullptr);
}

void send_reply_apart(WebKitWebView* view, std::string_view key, std::uint64_t call_id, const Answer& answer) {
    // The outcome flag of the encoded reply leads the first piece.
    const std::string flag = framework::page_answer_text(Answer{answer.ok, {}});
    const std::string_view json_text = answer.json;
    const std::string key_text(key);
    std::size_t from = 0;
    do {
        const std::size_t end = framework::reply_piece_end(json_text, from);
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "k", g_variant_new_string(key_text.c_str()));
        g_variant_dict_insert_value(&args, "i", g_variant_new_double(static_cast<double>(call_id)));
        g_variant_dict_insert_value(
            &args, "r", piece_variant(from == 0 ? flag : std::string_view(), json_text.substr(from, end - from)));
        // WebKit refuses boolean arguments.
        g_variant_dict_insert_value(&args, "m", g_variant_new_double(end < json_text.size() ? 1 : 0));
        webkit_web_view_call_async_javascript_function(view, kDeliver, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
        from = end;
    } while (from < json_text.size());
}

}  // namespace varn::platform
