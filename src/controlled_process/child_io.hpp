#pragma once
// What every command process of the program shares: reading a child's
// output pipes, the environment it gets and the batch rule.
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

// The batch rule: a program that the system would run as a batch file is
// never started as a command. Windows runs such a file through cmd.exe,
// which parses the arguments again ("a&echo x" runs a second command), so
// the rule decides on the name Windows will run, not on the text as given:
// the last component of the path, without a stream suffix (":s", "::$DATA")
// and without the trailing dots and spaces the system strips; on Windows also
// the full path the system makes of it and the long name of the file it
// finds, so that an 8.3 short name does not hide a ".bat". Refused when any
// of these ends in ".bat" or ".cmd" in any letter case (on Linux a name that
// is only ".bat" has no extension; on Windows it is run as a batch file).
bool is_batch_program(std::string_view program);

// The file name the system's path rules leave of `program`: its last
// component without a stream suffix and without trailing dots and spaces.
std::string runnable_file_name(std::string_view program);

// Windows: the names the system itself makes of `program` (its full path,
// the long name of the file it finds as process creation searches for it);
// none on Linux, where the text is the name.
std::vector<std::string> system_program_names(std::string_view program);

// The only variables a child receives, in this order, each only when the
// desktop's own environment has it. On Linux the display and D-Bus variables
// let the accessibility script reach the desktop's session.
#ifdef _WIN32
inline constexpr std::string_view CHILD_ENV_ALLOW_LIST[] = {
    "PATH", "SystemRoot", "WINDIR", "USERPROFILE", "TEMP", "TMP", "ComSpec", "PATHEXT",
};
#else
inline constexpr std::string_view CHILD_ENV_ALLOW_LIST[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LC_ALL",
    "TMPDIR",
    "DISPLAY",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",
    "AT_SPI_BUS_ADDRESS",
};
#endif

using Environment = std::vector<std::pair<std::string, std::string>>;

// The allow-listed variables of this process's environment.
Environment child_environment();

}  // namespace varn::controlled_process
