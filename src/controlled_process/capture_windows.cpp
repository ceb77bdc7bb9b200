/*
 * Windows forms of draining a child's pipe and building its environment. drain_pipe turns the C
 * runtime descriptor into its handle, asks PeekNamedPipe how many bytes wait and reads no more
 * than that, so ReadFile does not block; each chunk goes to capture_bytes. child_environment
 * copies the allow-listed variables that are set.
 */
#include "controlled_process/capture.hpp"

#include "controlled_process/texts.hpp"
#include "util/text.hpp"
#include "util/wide_text.hpp"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace varn::controlled_process {

std::expected<void, std::string> drain_pipe(OutputCapture& capture, int fd) {
    const HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    char buffer[kPipeReadBytes];
    // The bound ends a call even while the child keeps writing; what is left is read by the next
    // call.
    for (int i = 0; i < kReadsPerDrain; ++i) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            // Every writer has gone: the pipe is drained and done.
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return {};
            return std::unexpected(util::windows_error_text(error));
        }
        // Nothing is buffered, so the call returns instead of letting ReadFile wait for the child.
        if (available == 0) return {};
        DWORD got = 0;
        // When more bytes wait than the buffer holds, want is sizeof buffer and the rest is read
        // on the next pass.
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
        // Asked with no buffer, the call gives the size needed including the terminating NUL, or 0
        // when the variable is not set.
        const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
        if (size == 0) continue;
        std::vector<wchar_t> value(size);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        // A result at least as large as the buffer means the value grew between the two calls; the
        // variable is then left out.
        if (length >= size) continue;
        env.emplace_back(std::string(name), util::from_wide(std::wstring_view(value.data(), length)));
    }
    return env;
}

}  // namespace varn::controlled_process
