// Opening on Windows: the shell's default handler for the address, as a
// user's double click would start it.
#include "desktop/opener.hpp"

#include "util/wide_text.hpp"

#include <windows.h>
#include <shellapi.h>

namespace varn::desktop {

Done launch_browser(const std::string& normalised) {
    const std::wstring url = util::to_wide(normalised);
    // The shell wants its apartment; a thread that has one keeps it.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Below 32 the result is an error code (SE_ERR_*), else a success.
    const auto result =
        reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    const DWORD error = ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (result > 32) return kOk;
    // No program is registered for web addresses: the user's settings.
    if (result == SE_ERR_NOASSOC || result == SE_ERR_ASSOCINCOMPLETE)
        return std::unexpected(std::string(kBrowserFailed));
    return std::unexpected(std::string(kBrowserStartFailedPrefix) +
                           util::windows_error_text(error != ERROR_SUCCESS ? error : static_cast<DWORD>(result)));
}

}  // namespace varn::desktop
