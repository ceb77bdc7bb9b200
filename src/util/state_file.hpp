#pragma once
// The program's own small files in its data directory (the ledger, the
// grant files, the device id). Whatever stands under such a name is read
// without ever waiting and without reading more than the caller's cap: a
// FIFO, a device, a directory or an oversized file is "damaged", never a
// hang or a read until memory runs out.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varn::util {

enum class StateFileStatus { ok, missing, damaged };

struct StateFile {
    StateFileStatus status = StateFileStatus::missing;
    std::string bytes;   // the content when ok
    std::string reason;  // why it is damaged, for the start-up log
    int error = 0;       // the errno when the damage is a failed system call
};

// Opens without blocking, requires a regular file (a link is followed, but
// it must lead to one) of at most `cap` bytes, and reads it whole.
StateFile read_state_file(const std::filesystem::path& file, std::size_t cap);

// The same file read in steps, only as far as its reader asks: a file of
// gigabytes that is not what it should be (zeros from a damaged disk, a
// copy gone wrong) is told from its first bytes, in bounded memory and
// time. The first steps go into a small buffer; once the reader asks past
// it, the buffer takes room for the whole file as it was when opened, and
// from then on the bytes read never move (settled()), so what is read from
// them may keep pointing into them. Room that nothing was read into is
// never touched, so it costs no memory.
class StateFileStream {
public:
    StateFileStream(const std::filesystem::path& file, std::size_t cap);
    ~StateFileStream();
    StateFileStream(const StateFileStream&) = delete;
    StateFileStream& operator=(const StateFileStream&) = delete;

    // missing, damaged (reason and error as read_state_file gives them), or
    // ok while the reads go well.
    const StateFile& state() const { return state_; }
    // The bytes read so far.
    std::string_view text() const { return *bytes_; }
    const std::shared_ptr<std::string>& bytes() const { return bytes_; }
    bool settled() const { return settled_; }
    // Whether the whole file has been read.
    bool ended() const { return ended_; }
    // Reads until at least `size` bytes are there or the file has ended.
    // A read that fails, or a file longer than it was when opened, makes the
    // state damaged and ends the stream.
    void read_to(std::size_t size);

private:
    std::shared_ptr<std::string> bytes_ = std::make_shared<std::string>();
    StateFile state_;
    int fd_ = -1;
    std::size_t size_ = 0;  // the file's size when opened
    bool settled_ = false;
    bool ended_ = true;
};

// Moves a damaged file aside as "<name><suffix><unix ms>" so that the next
// save cannot overwrite the evidence, and flushes the directory. Returns the
// new name, or nothing when the rename failed.
std::optional<std::filesystem::path> set_aside_state_file(const std::filesystem::path& file,
                                                          std::string_view suffix = ".corrupt-");

// Writes every byte to `fd`, going on after a signal or a short write: 0,
// or the errno of the write that failed. A write that takes no byte (it
// would take none again) ends it as EIO; `took_nothing`, when given, tells
// that case from the system's own EIO.
int write_all(int fd, std::string_view bytes, bool* took_nothing = nullptr);

// Replaces `file` with `bytes` durably; answers the OS error text on failure.
// Crash model: until the rename the old file is untouched and a crash leaves
// at most a stale "<name>.tmp" beside it (the next save removes it); the
// rename swaps in a file whose bytes were already flushed, so the name holds
// the old content or the new one, never a torn or empty one; the directory is
// flushed so the rename itself survives a power cut. On any failure the
// temporary file is removed and the old file is as it was.
std::optional<std::string> replace_state_file(const std::filesystem::path& file, std::string_view bytes);

// The same for a file that writers in this process may replace at once (a
// script each run writes): each writes a temporary file of its own
// ("<name>.<pid>-<n>.tmp"), so none removes or fills another's, and the name
// holds one writer's whole bytes. A crash can leave such a file behind.
std::optional<std::string> replace_shared_state_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace varn::util
