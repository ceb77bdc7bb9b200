#pragma once
// The script injected into the service's pages of "main" and "zorlet": the
// page scripts of scripts/, built into the program, joined into one text.
#include <string>
#include <string_view>

namespace varn {

// The page-injection script of a window: the frame, the desktop stylesheet as
// a JSON string, the native bridge and the window's page script.
std::string build_bridge_script(bool is_zorlet);

// The pieces the assembly joins; exposed for the assembly's own tests.
struct BridgeScriptParts {
    std::string_view head, css, bridge, page_script, tail;
};
std::string assemble_bridge_script(const BridgeScriptParts& parts);

// The texts built into the program from scripts/ (generated at build time).
namespace embedded {
// The frame with the process's service origin in its origin check.
std::string_view frame_head();
// As built in, the origin still a placeholder.
std::string_view frame_head_template();
std::string_view frame_tail();
std::string_view desktop_css();
// The native bridge with its computer-access card.
std::string_view bridge_js();
std::string_view worker_js();
std::string_view zorlet_js();
}  // namespace embedded

}  // namespace varn
