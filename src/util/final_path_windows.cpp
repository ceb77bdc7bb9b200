/*
 * Turns a Windows handle or a path into its final path as UTF-8: final_path_of opens the path with
 * attribute-read rights only, asks final_path_of_handle, and closes the handle before looking at
 * the answer. The handle query grows its wide buffer until the name fits, then narrows it with
 * from_wide.
 */
#include "util/final_path.hpp"

#include "util/wide_text.hpp"

#include <windows.h>

namespace varn::util {

std::expected<std::string, unsigned long> final_path_of_handle(void* handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::unexpected(::GetLastError());
        // A result below the buffer size is the name's length without its NUL. Example: a
        // 300-character name in the first 260-character buffer returns 301, the buffer grows to
        // 301, and the second call answers 300.
        if (n < buffer.size()) {
            buffer.resize(n);
            return from_wide(buffer);
        }
        buffer.resize(n);  // n counts the terminating NUL when the buffer was short
    }
}

std::expected<std::string, std::string> final_path_of(const std::string& path) {
    const std::wstring wide = to_wide(path);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened, and the full sharing flags let
    // the open succeed while others hold the file.
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows_error_text(::GetLastError()));
    auto final_path = final_path_of_handle(h);
    ::CloseHandle(h);
    if (!final_path) return std::unexpected(windows_error_text(final_path.error()));
    return *final_path;
}

}  // namespace varn::util
