#include "platform/linux/webkit/reply_apart.hpp"

#include "framework/page_interface.hpp"
#include "util/text.hpp"

#include <cstring>
#include <string>

namespace varn::platform {
namespace {

// The property is the page interface's own, fixed before any page script.
constexpr const char* kDeliver = "window.__WEBSHELL_REPLY__(k, i, r, m);";

// GVariant's serialised form, as far as the arguments need it: every value
// sits at a multiple of its alignment from the start of its container, and a
// container of variable-sized parts ends in little-endian framing offsets
// whose width is the least of 1, 2, 4 or 8 bytes that can address the whole
// container.
constexpr std::size_t kDictEntryAlignment = 8;  // {sv}: the variant's alignment

std::size_t aligned(std::size_t offset, std::size_t alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

std::size_t offset_width(std::size_t body, std::size_t offsets) {
    for (std::size_t width : {1u, 2u, 4u}) {
        if (body + width * offsets <= (std::uint64_t{1} << (8 * width)) - 1) return width;
    }
    return 8;
}

void put_offset(char* at, std::size_t value, std::size_t width) {
    for (std::size_t b = 0; b < width; ++b) at[b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

// One {sv} entry: the name, a string ("s") or a number ("d") as the variant.
struct Entry {
    std::string_view name;
    char type;              // 's' or 'd'
    std::string_view head;  // 's': written before `text`
    std::string_view text;  // 's'
    double number = 0;      // 'd'

    std::size_t value_size() const { return type == 's' ? head.size() + text.size() + 1 : sizeof number; }
    std::size_t variant_at() const { return aligned(name.size() + 1, kDictEntryAlignment); }
    // The body, the framing offset of the name after it.
    std::size_t body() const { return variant_at() + value_size() + 2; }
    std::size_t size() const { return body() + offset_width(body(), 1); }

    void write(char* at) const {
        std::memset(at, 0, size());
        std::memcpy(at, name.data(), name.size());
        char* value = at + variant_at();
        if (type == 's') {
            // An empty piece may have no storage at all (a null pointer),
            // which memcpy must not be given even for no bytes.
            if (!head.empty()) std::memcpy(value, head.data(), head.size());
            if (!text.empty()) std::memcpy(value + head.size(), text.data(), text.size());
        } else {
            std::memcpy(value, &number, sizeof number);  // native order, as GVariant keeps numbers
        }
        value[value_size() + 1] = type;  // after the value's terminating zero byte
        put_offset(at + body(), name.size() + 1, offset_width(body(), 1));
    }
};

}  // namespace

bool can_send_apart(std::string_view json_text) {
    // memchr is given no null pointer, which an empty view may hold.
    if (json_text.empty()) return true;
    return std::memchr(json_text.data(), '\0', json_text.size()) == nullptr && util::is_valid_utf8(json_text);
}

Answer sendable_apart(const Answer& answer) {
    if (can_send_apart(answer.json)) return answer;
    std::string text = util::utf8_lossy(answer.json);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + kReplacement.size()))
        text.replace(at, 1, kReplacement);
    return Answer{answer.ok, std::move(text)};
}

GVariant* reply_piece_arguments(std::string_view key, std::uint64_t call_id, std::string_view head,
                                std::string_view text, bool more) {
    const Entry entries[] = {
        {.name = "k", .type = 's', .text = key},
        {.name = "i", .type = 'd', .number = static_cast<double>(call_id)},
        {.name = "r", .type = 's', .head = head, .text = text},
        // WebKit refuses boolean arguments.
        {.name = "m", .type = 'd', .number = more ? 1.0 : 0.0},
    };
    constexpr std::size_t n = std::size(entries);
    std::size_t ends[n];
    std::size_t body = 0;
    for (std::size_t e = 0; e < n; ++e) {
        body = aligned(body, kDictEntryAlignment) + entries[e].size();
        ends[e] = body;
    }
    const std::size_t width = offset_width(body, n);
    const std::size_t size = body + width * n;
    // Written straight from the reply, so the piece is copied once here,
    // and WebKit, reading the dictionary in this form, takes the text where
    // it lies instead of having GLib lay out a copy first.
    auto* data = static_cast<char*>(g_malloc0(size));
    std::size_t at = 0;
    for (std::size_t e = 0; e < n; ++e) {
        at = aligned(at, kDictEntryAlignment);
        entries[e].write(data + at);
        at = ends[e];
        put_offset(data + body + width * e, ends[e], width);
    }
    // Trusted: the layout is GLib's normal form and every string is UTF-8
    // without NUL bytes (can_send_apart, and keys are hex digits), so GLib
    // need not check the text again.
    return g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE_VARDICT, data, size, TRUE, g_free, data));
}

void send_reply_apart(WebKitWebView* view, std::string_view key, std::uint64_t call_id, const Answer& answer) {
    // The outcome flag of the encoded reply leads the first piece.
    const std::string flag = framework::page_answer_text(Answer{answer.ok, {}});
    const std::string_view json_text = answer.json;
    std::size_t from = 0;
    do {
        const std::size_t end = framework::reply_piece_end(json_text, from);
        GVariant* args = reply_piece_arguments(key, call_id, from == 0 ? flag : std::string_view(),
                                               json_text.substr(from, end - from), end < json_text.size());
        webkit_web_view_call_async_javascript_function(view, kDeliver, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
        g_variant_unref(args);
        from = end;
    } while (from < json_text.size());
}

}  // namespace varn::platform
