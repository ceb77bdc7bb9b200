#pragma once
// Output capture of a child's pipes, the child environment and the batch
// rule: the pieces every command process of the program shares.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn::controlled_process {

// What has been read from one output pipe of a child.
struct OutputCapture {
    std::string kept;  // the first bytes of the stream, at most OUTPUT_LIMIT_BYTES
    std::string tail;  // the latest bytes, at most OUTPUT_TAIL_BYTES
    bool truncated = false;
};

// Appends bytes read from the stream: as much as fits into `kept`, all of
// them into the sliding tail.
void capture_bytes(OutputCapture& capture, std::string_view bytes);

// Moves what the pipe holds now into the capture, never waiting for more:
// asks how much is there (FIONREAD), reads at most 4096 bytes at a time and
// at most 32 times. A writer that has gone is not an error. The descriptor
// may be blocking; it is only read for what it reports available.
std::expected<void, std::string> drain_pipe(OutputCapture& capture, int fd);

// The kept bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string captured_output_text(OutputCapture&& capture);

// True when `key` equals one of `list`, ASCII letters compared without case.
bool equals_any_ignore_case(std::span<const std::string_view> list, std::string_view key);

// A program whose file name's extension is "bat" or "cmd" in any letter case.
bool is_batch_program(std::string_view program);

// The only variables a child receives, in this order, each only when the
// desktop's own environment has it. On Linux the display and D-Bus variables
// let the accessibility script reach the desktop's session.
#ifdef _WIN32
inline constexpr std::string_view CHILD_ENV_ALLOW_LIST[] = {
    "PATH", "SystemRoot", "WINDIR", "USERPROFILE", "TEMP", "TMP", "ComSpec", "PATHEXT",
};
#else
inline constexpr std::string_view CHILD_ENV_ALLOW_LIST[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR",
    "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "AT_SPI_BUS_ADDRESS",
};
#endif

using Environment = std::vector<std::pair<std::string, std::string>>;

// The allow-listed variables of this process's environment.
Environment child_environment();

}  // namespace varn::controlled_process
