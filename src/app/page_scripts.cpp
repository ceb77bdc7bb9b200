#include "app/page_scripts.hpp"

#include "config/service_origin.hpp"
#include "json/text.hpp"

namespace varn {

namespace embedded {

// The bytes of scripts/, written by the build (cmake/embed.cmake).
extern const unsigned char kFrameHead[], kFrameTail[], kDesktopCss[], kBridgeJs[], kCardJs[], kWorkerJs[], kZorletJs[];
extern const std::size_t kFrameHeadSize, kFrameTailSize, kDesktopCssSize, kBridgeJsSize, kCardJsSize, kWorkerJsSize,
    kZorletJsSize;

namespace {
std::string_view text(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}
}  // namespace

std::string_view frame_head_template() { return text(kFrameHead, kFrameHeadSize); }
std::string_view frame_tail() { return text(kFrameTail, kFrameTailSize); }
std::string_view desktop_css() { return text(kDesktopCss, kDesktopCssSize); }
std::string_view worker_js() { return text(kWorkerJs, kWorkerJsSize); }
std::string_view zorlet_js() { return text(kZorletJs, kZorletJsSize); }

std::string_view bridge_js() {
    // The card closes the bridge's function, so the two are one text.
    static const std::string joined = [] {
        std::string s(text(kBridgeJs, kBridgeJsSize));
        if (kCardJsSize) {
            if (!s.empty()) s += '\n';
            s.append(text(kCardJs, kCardJsSize));
        }
        return s;
    }();
    return joined;
}

}  // namespace embedded

std::string_view embedded::frame_head() {
    // A test build learns its origin only at start, so the frame's origin
    // check is filled in here rather than when the program is built.
    static const std::string head = [] {
        static constexpr std::string_view placeholder = "\"@VARN_SERVICE_ORIGIN@\"";
        std::string text(frame_head_template());
        if (auto at = text.find(placeholder); at != std::string::npos)
            text.replace(at, placeholder.size(), json::quote(config::service_origin()));
        return text;
    }();
    return head;
}

std::string assemble_bridge_script(const BridgeScriptParts& parts) {
    std::string out;
    out.reserve(parts.head.size() + parts.css.size() * 2 + parts.bridge.size() + parts.page_script.size() +
                parts.tail.size() + 64);
    out.append(parts.head);
    out.append(json::quote(parts.css));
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

}  // namespace varn
