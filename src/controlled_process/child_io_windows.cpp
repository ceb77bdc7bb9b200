#include "controlled_process/child_io.hpp"

#include "controlled_process/texts.hpp"
#include "util/text.hpp"
#include "util/wide_text.hpp"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace varn::controlled_process {

std::expected<void, std::string> drain_pipe(OutputCapture& capture, int fd) {
    const HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    char buffer[kPipeReadBytes];
    for (int i = 0; i < kReadsPerDrain; ++i) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            // Every writer has gone: the pipe is drained and done.
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return {};
            return std::unexpected(util::windows_error_text(error));
        }
        if (available == 0) return {};
        DWORD got = 0;
        const DWORD want = std::min<DWORD>(available, sizeof buffer);
        if (!::ReadFile(pipe, buffer, want, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return {};
            return std::unexpected(util::windows_error_text(error));
        }
        if (got == 0) return {};
        capture_bytes(capture, std::string_view(buffer, got));
    }
    return {};
}

// Read as UTF-16, so a value outside the ANSI code page arrives whole.
Environment child_environment() {
    Environment env;
    for (auto name : CHILD_ENV_ALLOW_LIST) {
        const std::wstring wide_name = util::to_wide(name);
        const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
        if (size == 0) continue;
        std::vector<wchar_t> value(size);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (length >= size) continue;
        env.emplace_back(std::string(name), util::from_wide(std::wstring_view(value.data(), length)));
    }
    return env;
}

namespace {

// Asks a path-returning call for its answer, growing the buffer as told.
template <typename Call>
std::optional<std::wstring> wide_answer(Call call) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n);  // n counts the terminating NUL when the buffer was short
    }
    return std::nullopt;
}

}  // namespace

// What process creation makes of the text: the full path (trailing dots and
// spaces stripped, "." and ".." resolved, as the system normalises a name
// before it opens it), and the file that its search finds (".exe" added to a
// name without an extension), by its long name: "RUNBAT~1.EXE" may be a short
// name given to "run.bat".
std::vector<std::string> system_program_names(std::string_view program) {
    std::vector<std::string> names;
    const std::wstring wide = util::to_wide(program);
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return names;
    const auto add_long_name = [&](const std::wstring& path) {
        if (auto long_name = wide_answer([&](wchar_t* b, DWORD n) { return ::GetLongPathNameW(path.c_str(), b, n); }))
            names.push_back(util::from_wide(*long_name));
    };
    if (auto full = wide_answer([&](wchar_t* b, DWORD n) { return ::GetFullPathNameW(wide.c_str(), n, b, nullptr); })) {
        names.push_back(util::from_wide(*full));
        add_long_name(*full);
    }
    if (auto found = wide_answer(
            [&](wchar_t* b, DWORD n) { return ::SearchPathW(nullptr, wide.c_str(), L".exe", n, b, nullptr); })) {
        names.push_back(util::from_wide(*found));
        add_long_name(*found);
    }
    return names;
}

}  // namespace varn::controlled_process
