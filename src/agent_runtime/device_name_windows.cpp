#include "agent_runtime/device_name.hpp"

#include "agent_runtime/texts.hpp"

#include <windows.h>

#include <optional>
#include <vector>

namespace varn::agent_runtime {

namespace {

// The variable's value as UTF-8; nothing when it is unset or is not valid
// UTF-16 (a lone surrogate).
std::optional<std::string> environment_text(const wchar_t* name) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        // Set but empty: the call answers 0 too, yet leaves no error.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> wide(size);
    const DWORD length = ::GetEnvironmentVariableW(name, wide.data(), size);
    if (length >= size) return std::nullopt;  // it grew between the two calls
    if (length == 0) return std::string();
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(length),
                                            nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(length), out.data(), bytes,
                          nullptr, nullptr);
    return out;
}

}  // namespace

std::string_view platform_name() { return texts::kWindowsPlatformName; }

std::string computer_name() {
    return environment_text(L"COMPUTERNAME").value_or(std::string(texts::kWindowsPlatformName));
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace varn::agent_runtime
