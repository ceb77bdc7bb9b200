#include "platform/linux/webkit/reply_apart.hpp"

namespace varn::platform {
namespace {

// The property is the page interface's own, fixed before any page script.
constexpr const char* kDeliver = "window.__WEBSHELL_REPLY__(k, i, r);";

}  // namespace

void send_reply_apart(WebKitWebView* view, const std::string& key, std::uint64_t call_id, std::string encoded) {
    // Handed over, not copied: the text is megabytes long.
    auto* owned = new std::string(std::move(encoded));
    GVariant* reply = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, FALSE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "k", g_variant_new_string(key.c_str()));
    g_variant_dict_insert_value(&args, "i", g_variant_new_double(static_cast<double>(call_id)));
    g_variant_dict_insert_value(&args, "r", reply);
    webkit_web_view_call_async_javascript_function(view, kDeliver, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace varn::platform
