#pragma once
// Writing to a child's standard input from a thread of its own, in short
// waits, so a child that never reads cannot hold the writer (or whoever
// joins it) forever.
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace varn::controlled_process {

struct WriteDone {};
struct WriteAbandoned {};
struct WriteFailed {
    std::string text;  // the system error's display text
};
using WriteOutcome = std::variant<WriteDone, WriteAbandoned, WriteFailed>;

// Makes the descriptor non-blocking.
void set_nonblocking(int fd);

// Keeps SIGPIPE of a broken pipe away from the process: the calling thread
// blocks it, so a write to a closed pipe only fails with EPIPE.
void block_sigpipe_in_this_thread();

// Writes all of `data`, waiting at most 20 ms at a time for room in the
// pipe, and asking `abandon` between the waits.
WriteOutcome write_all_polling(int fd, std::string_view data, const std::function<bool()>& abandon);

}  // namespace varn::controlled_process
