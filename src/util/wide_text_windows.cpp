/*
 * Converts between UTF-8 and UTF-16 with two Win32 calls each: the first, with a null buffer,
 * gives the output length, and the second fills a string of exactly that size. windows_error_text
 * asks the system for a message and appends the numeric code.
 */
#include "util/wide_text.hpp"

#include <windows.h>

namespace varn::util {

std::wstring to_wide(std::string_view utf8) {
    // An empty input returns at once without calling the API.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string from_wide(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the message and write its pointer into
// `buffer`, hence the cast. It is released with LocalFree. IGNORE_INSERTS leaves "%1"-style
// placeholders as text.
std::string windows_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view message(buffer, n);
    // Drops the trailing line break and spaces that system messages end with.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.remove_suffix(1);
    // A count of 0 means FormatMessageW found no message. Code 2 would end as "<message> (os error
    // 2)".
    std::string text = n > 0 ? from_wide(message) : "Unknown error";
    if (buffer) ::LocalFree(buffer);
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace varn::util
