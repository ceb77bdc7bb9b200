#pragma once
// Text at the Windows API boundary: UTF-16 there, UTF-8 everywhere else.
#include <string>
#include <string_view>

namespace varn::util {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Each unpaired surrogate becomes U+FFFD.
std::string from_wide(std::wstring_view wide);
// The system's message for a Windows error code, then " (os error N)".
std::string windows_error_text(unsigned long code);

}  // namespace varn::util
