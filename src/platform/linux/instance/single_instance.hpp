#pragma once
// The two system objects behind "one instance per data directory": a lock
// file held with flock by the running instance, and a wake channel (a FIFO
// in the user's runtime directory) through which a later start asks it to
// come forward.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace varn::platform {

// An open, locked lock file; the lock ends when the object goes (or the
// process ends, however it ends).
class LockFile {
public:
    explicit LockFile(int fd) : fd_(fd) {}
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens (creating, never truncating) and locks the file. A null pointer when
// another open file description holds the lock; the error text otherwise.
std::expected<std::unique_ptr<LockFile>, std::string> try_lock_file(const std::filesystem::path& path);

// Auto-reset wake channel: any number of signals before a take count once,
// and a signal stays until taken.
class WakeChannel {
public:
    ~WakeChannel();
    WakeChannel(const WakeChannel&) = delete;
    WakeChannel& operator=(const WakeChannel&) = delete;

    // Creates the FIFO when missing (it must then be ours and a FIFO).
    static std::expected<std::unique_ptr<WakeChannel>, std::string> open(const std::filesystem::path& path);
    // Leaves one wake-up pending; true when it could.
    std::expected<void, std::string> signal();
    // True when at least one wake-up was pending; clears them all.
    bool take();

private:
    explicit WakeChannel(int fd) : fd_(fd) {}
    int fd_;
};

// Where wake channels live: $XDG_RUNTIME_DIR, else `fallback`.
std::filesystem::path runtime_directory(const std::filesystem::path& fallback);

}  // namespace varn::platform
