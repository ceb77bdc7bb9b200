#include "applications/automation.hpp"

namespace varn::applications {
namespace {
// Placeholder until the Windows text lands below.
constexpr std::string_view kWindowsScript = "";
}  // namespace

std::string_view windows_automation_script_text() { return kWindowsScript; }

}  // namespace varn::applications
