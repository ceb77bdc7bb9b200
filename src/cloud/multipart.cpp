/*
 * Reads a multipart upload command from its JSON argument and sends it through the shared HTTP
 * client as a form. cloud_multipart reads the record first; each item's base64 text stays a
 * pointer into that JSON value. Method, URL and headers are then checked by the same functions
 * cloud_request uses, and any content-type the page gave is dropped. Each item becomes a form
 * part: a text field, or a file that is validated, counted against kBodyLimit, decoded and given a
 * filename and a checked type. The reply and its failure texts come out in the same shape as a
 * plain cloud request's.
 */
#include "cloud/multipart.hpp"

#include "cloud/texts.hpp"
#include "json/serde.hpp"
#include "util/base64.hpp"

#include <algorithm>

namespace varn::cloud {
namespace {

// A nullable string read without copying: null means a text field, and a string yields a pointer
// into the JSON value's own storage, valid only while that value lives; any other type fails with
// the reader's invalid-type text.
json::Fault read_text_ref(const json::Value& v, const std::string*& out) {
    if (v.is_null()) {
        out = nullptr;
        return std::nullopt;
    }
    if (!v.is_string()) return json::invalid_type(v, "a string");
    out = &v.get_ref<const std::string&>();
    return std::nullopt;
}

// An item is an object or an array; only `name` is required, and unknown object keys are skipped.
json::Fault read_item(const json::Value& v, MultipartItem& item) {
    // As an array every field is needed, the optional ones as null.
    if (v.is_array() && v.size() < 5) return json::invalid_length(v.size(), kMultipartItemLength);
    const json::FieldSpec fields[] = {
        {"name", [&](const json::Value& x) { return json::read_string(x, item.name); }},
        {"value", [&](const json::Value& x) { return json::read_optional_string(x, item.value); }, false},
        {"filename", [&](const json::Value& x) { return json::read_optional_string(x, item.filename); }, false},
        {"contentType", [&](const json::Value& x) { return json::read_optional_string(x, item.content_type); }, false},
        {"dataBase64", [&](const json::Value& x) { return read_text_ref(x, item.data_base64); }, false},
    };
    const json::RecordSpec spec{kMultipartItemName, kMultipartItemLength, fields, json::UnknownKeys::skip, true};
    return json::read_record(v, spec);
}

// Items are collected locally and assigned to `out` only after every element has been read, so a
// bad element leaves `out` untouched; the element's own fault is returned unchanged.
json::Fault read_items(const json::Value& v, std::vector<MultipartItem>& out) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<MultipartItem> items;
    items.reserve(v.size());
    for (const auto& element : v) {
        MultipartItem item;
        if (auto f = read_item(element, item)) return f;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
}

// The same byte set is_http_token accepts.
bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns the index of the first non-token byte at or after `i`; a result equal to `i` means there
// is no token there.
std::size_t token_end(std::string_view s, std::size_t i) {
    while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

}  // namespace

// Walks type, '/', subtype, then "; name=value" pairs. Example "text/plain; charset=utf-8": "text"
// ends at 4 on '/', "plain" ends at 10, ';' and one blank are skipped, "charset" ends on '=', the
// token "utf-8" runs to the end, and the next loop pass returns true.
bool is_mime_type(std::string_view s) {
    std::size_t i = token_end(s, 0);
    if (i == 0 || i >= s.size() || s[i] != '/') return false;
    std::size_t j = token_end(s, i + 1);
    if (j == i + 1) return false;
    i = j;
    while (true) {
        i = skip_blanks(s, i);
        // The end of the text right after a complete type or parameter accepts it.
        if (i == s.size()) return true;
        if (s[i] != ';') return false;
        i = skip_blanks(s, i + 1);
        // A trailing ";" with nothing after it is accepted.
        if (i == s.size()) return true;
        j = token_end(s, i);
        // No blanks are allowed between a parameter name and its '='.
        if (j == i || j >= s.size() || s[j] != '=') return false;
        i = j + 1;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                auto c = static_cast<unsigned char>(s[i]);
                // A backslash takes the next byte as it is, yet that byte still passes the control
                // check below, so an escaped CR or LF is refused too; a backslash at the very end
                // fails.
                if (c == '\\') {
                    ++i;
                    if (i == s.size()) return false;
                    c = static_cast<unsigned char>(s[i]);
                }
                // Tab and bytes of 0x80 and above pass; other control bytes and DEL fail.
                if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
                ++i;
            }
            // A quoted value with no closing quote fails.
            if (i == s.size()) return false;
            ++i;
        } else {
            j = token_end(s, i);
            if (j == i) return false;
            i = j;
        }
    }
}

// `headers` and `items` may be absent; without items the form is sent with no parts.
Result<MultipartRequest> multipart_request_from_json(const json::Value& value) {
    MultipartRequest r;
    const json::FieldSpec fields[] = {
        {"method", [&](const json::Value& v) { return json::read_string(v, r.method); }},
        {"path", [&](const json::Value& v) { return json::read_string(v, r.path); }},
        {"headers", [&](const json::Value& v) { return json::read_string_map(v, r.headers); }, false},
        {"items", [&](const json::Value& v) { return read_items(v, r.items); }, false},
    };
    const json::RecordSpec spec{kMultipartRequestName, kMultipartRequestLength, fields, json::UnknownKeys::skip, true};
    if (auto fault = json::read_record(value, spec)) return std::unexpected(*fault);
    return r;
}

// All request checks run before any file is decoded.
Result<std::string> cloud_multipart(const json::Value& value, const net::HttpClient& client, std::string_view origin) {
    auto request = multipart_request_from_json(value);
    if (!request) return std::unexpected(request.error());
    if (!is_http_token(request->method)) return std::unexpected(std::string(kInvalidMethod));
    auto url = resolve_cloud_url(request->path, origin);
    if (!url) return std::unexpected(url.error());
    auto headers = build_cloud_headers(request->headers);
    if (!headers) return std::unexpected(headers.error());
    // The form's own type, with its boundary, is the only one sent.
    std::erase_if(*headers, [](const net::Header& h) { return h.first == "content-type"; });

    net::MultipartForm form;
    form.parts.reserve(request->items.size());
    std::uint64_t total = 0;
    for (MultipartItem& item : request->items) {
        net::FormPart part;
        part.name = std::move(item.name);
        // A text field's data is its value, or empty when the value is absent or null; its
        // filename and content type are ignored.
        if (!item.data_base64) {
            part.data = item.value.value_or("");
            form.parts.push_back(std::move(part));
            continue;
        }
        const std::string& text = *item.data_base64;
        // Sizes are added before decoding, so the limit applies to the sum of all files, not to
        // text fields. Two files of 31,457,280 bytes make 62,914,560, over 52,428,800: the second
        // is refused, after the first was already decoded.
        if (!util::is_canonical_base64(text)) return std::unexpected(std::string(kUploadBase64Invalid));
        total += *util::base64_decoded_size(text);
        if (total > kBodyLimit) return std::unexpected(std::string(kUploadTooLarge));
        part.is_file = true;
        part.data = util::base64_decode_checked(text);
        part.filename = item.filename.value_or(std::string(kDefaultFileName));
        if (item.content_type) {
            // A refused content type ends the whole upload with kBuilderError.
            if (!is_mime_type(*item.content_type)) return std::unexpected(std::string(kBuilderError));
            part.content_type = std::move(item.content_type);
        }
        form.parts.push_back(std::move(part));
    }

    net::Request out;
    out.method = request->method;
    out.url = std::move(*url);
    out.headers = std::move(*headers);
    out.form = std::move(form);
    // Replies are held to the same limit as uploads.
    out.max_response_bytes = kBodyLimit;
    auto response = client.send(std::move(out));
    if (!response) return std::unexpected(cloud_failure_text(response.error(), kUploadFailed));
    return write_cloud_reply(std::move(*response));
}

}  // namespace varn::cloud
