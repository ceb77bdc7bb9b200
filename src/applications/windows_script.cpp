// The Windows form of the automation script: Windows PowerShell over UI
// Automation, speaking the same request and reply as the Linux script. A
// Windows build writes windows_script_file_bytes() to
// "tarvo-app-automation-v1.ps1" and runs powershell.exe -NoProfile
// -NonInteractive -File <script> -Payload <base64 request>.
#include "applications/automation.hpp"

#include <string>

namespace varn::applications {
namespace embedded {
extern const unsigned char kUiaScript[];
extern const std::size_t kUiaScriptSize;
}  // namespace embedded

std::string_view windows_automation_script_text() {
    return {reinterpret_cast<const char*>(embedded::kUiaScript), embedded::kUiaScriptSize};
}

std::string windows_script_file_bytes() {
    std::string out = "\xEF\xBB\xBF";
    for (char c : windows_automation_script_text()) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace varn::applications
