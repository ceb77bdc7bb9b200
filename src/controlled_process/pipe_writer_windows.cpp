#include "controlled_process/pipe_writer.hpp"

#include "controlled_process/texts.hpp"
#include "util/wide_text.hpp"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <thread>

namespace varn::controlled_process {

namespace {
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
}  // namespace

// An anonymous pipe is a named pipe: in no-wait mode a write takes what fits
// and returns at once.
void set_nonblocking(int fd) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    ::SetNamedPipeHandleState(handle_of(fd), &mode, nullptr, nullptr);
}

// Windows has no SIGPIPE: a write to a pipe without reader just fails.
void block_sigpipe_in_this_thread() {}

WriteOutcome write_all_polling(int fd, std::string_view data, const std::function<bool()>& abandon) {
    const HANDLE pipe = handle_of(fd);
    while (!data.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 65536));
        DWORD written = 0;
        if (!::WriteFile(pipe, data.data(), want, &written, nullptr))
            return WriteFailed{util::windows_error_text(::GetLastError())};
        if (written > 0) {
            data.remove_prefix(written);
            continue;
        }
        if (abandon && abandon()) return WriteAbandoned{};
        std::this_thread::sleep_for(kPollInterval);
    }
    return WriteDone{};
}

}  // namespace varn::controlled_process
