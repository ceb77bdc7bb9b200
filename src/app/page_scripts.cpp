#include "app/page_scripts.hpp"

#include "config/service_origin.hpp"
#include "util/url.hpp"

#include <cstdio>

namespace varn {

bool is_service_url(std::string_view url, std::string_view service_host) {
    auto parsed = util::parse_url(url);
    if (!parsed) return false;
    if (parsed->scheme != "https" || !parsed->has_authority) return false;
    return !parsed->host.empty() && parsed->host == service_host;
}

bool is_service_url(std::string_view url) {
    static const std::string host = [] {
        auto origin = util::parse_url(config::service_origin());
        return origin ? origin->host : std::string();
    }();
    return is_service_url(url, host);
}

std::string encode_json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string_view embedded::frame_head() {
    // A test build learns its origin only at start, so the frame's origin
    // check is filled in here rather than when the program is built.
    static const std::string head = [] {
        static constexpr std::string_view placeholder = "\"@VARN_SERVICE_ORIGIN@\"";
        std::string text(frame_head_template());
        if (auto at = text.find(placeholder); at != std::string::npos)
            text.replace(at, placeholder.size(), encode_json_string(config::service_origin()));
        return text;
    }();
    return head;
}

std::string assemble_bridge_script(const BridgeScriptParts& parts) {
    std::string out;
    out.reserve(parts.head.size() + parts.css.size() * 2 + parts.bridge.size() + parts.page_script.size() +
                parts.tail.size() + 64);
    out.append(parts.head);
    out.append(encode_json_string(parts.css));
    out.append(";document.head.append(style);\n");
    out.append(parts.bridge);
    out.append("\n");
    out.append(parts.page_script);
    out.append(parts.tail);
    return out;
}

std::string build_bridge_script(bool is_zorlet) {
    return assemble_bridge_script(BridgeScriptParts{
        embedded::frame_head(),
        embedded::desktop_css(),
        embedded::bridge_js(),
        is_zorlet ? embedded::zorlet_js() : embedded::worker_js(),
        embedded::frame_tail(),
    });
}

bool on_window_close_requested(App& app, const CaptureControls& capture, const std::string& label) {
    if (label == "zorlet") {
        (void)app.windows().hide("zorlet");
        return true;
    }
    if (label == "main") {
        app.exit(0);
        return true;
    }
    if (label == "capture") {
        // The overlay window lives until exit; closing it means "cancel".
        // If nothing could cancel, at least take the full-screen overlay away.
        if (!capture.cancel || !capture.cancel(app)) (void)app.windows().hide("capture");
        return true;
    }
    return false;
}

}  // namespace varn
