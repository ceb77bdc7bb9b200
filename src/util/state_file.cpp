#include "util/state_file.hpp"

#include "util/os_file.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace varn::util {

namespace {

StateFile damaged(std::string reason) { return {StateFileStatus::damaged, {}, std::move(reason), 0}; }
StateFile failed(int error) { return {StateFileStatus::damaged, {}, os_error_text(error), error}; }

}  // namespace

int write_all(int fd, std::string_view bytes, bool* took_nothing) {
    if (took_nothing) *took_nothing = false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) {
            if (took_nothing) *took_nothing = true;
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// Opens `file` without waiting on it, as a regular file of at most `cap`
// bytes: its descriptor and size, or what it is instead.
Fd open_state_file(const std::filesystem::path& file, std::size_t cap, StateFile& out, std::size_t& size) {
    Fd fd(open_for_reading(file));
    if (fd.get() < 0) {
        out = errno == ENOENT ? StateFile{} : failed(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out = failed(errno);
    } else if (!S_ISREG(st.st_mode)) {
        out = damaged("not a regular file");
    } else if (static_cast<unsigned long long>(st.st_size) > cap) {
        out = damaged("larger than " + std::to_string(cap) + " bytes");
    } else {
        out = StateFile{StateFileStatus::ok, {}, {}, 0};
        size = static_cast<std::size_t>(st.st_size);
        return fd;
    }
    return Fd();
}

}  // namespace

StateFile read_state_file(const std::filesystem::path& file, std::size_t cap) {
    StateFile out;
    std::size_t size = 0;
    Fd fd = open_state_file(file, cap, out, size);
    if (fd.get() < 0) return out;

    // One byte past the size seen sees a file that grows while it is read;
    // it is read to one byte past the cap and no further. The buffer is not
    // zero-filled first: for a ledger of hundreds of megabytes that would
    // cost as much as the read itself.
    std::size_t room = std::min(cap, size) + 1;
    std::size_t have = 0;
    int error = 0;
    for (;;) {
        out.bytes.resize_and_overwrite(room, [&](char* p, std::size_t) {
            while (have < room) {
                const ssize_t got = ::read(fd.get(), p + have, room - have);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) error = errno;
                if (got <= 0) break;
                have += static_cast<std::size_t>(got);
            }
            return have;
        });
        if (error != 0) return failed(error);
        if (have < room) return out;
        if (have > cap) return damaged("larger than " + std::to_string(cap) + " bytes");
        room = std::min(cap + 1, room * 2);
    }
}

// The first step: enough for any small file whole, and for the first
// records of a large one.
constexpr std::size_t kFirstStepBytes = 64 << 10;

StateFileStream::StateFileStream(const std::filesystem::path& file, std::size_t cap) {
    Fd fd = open_state_file(file, cap, state_, size_);
    if (fd.get() < 0) return;
    fd_ = fd.release();
    ended_ = false;
    // One byte past the size seen tells a file that grew while it was read.
    bytes_->reserve(std::min(size_, kFirstStepBytes) + 1);
    settled_ = bytes_->capacity() > size_;
}

StateFileStream::~StateFileStream() { Fd(fd_).reset(); }

void StateFileStream::read_to(std::size_t size) {
    if (ended_) return;
    std::string& bytes = *bytes_;
    // Asked for the whole file: one byte more, to see whether it grew.
    const std::size_t want = size >= size_ ? size_ + 1 : size;
    if (want > bytes.capacity() && !settled_) {
        bytes.reserve(size_ + 1);
        settled_ = true;
    }
    std::size_t have = bytes.size();
    int error = 0;
    bool at_end = false;
    // Not zero-filled first: the read fills it.
    bytes.resize_and_overwrite(std::max(want, have), [&](char* p, std::size_t) {
        while (have < want) {
            const ssize_t got = ::read(fd_, p + have, want - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno;
            if (got <= 0) {
                at_end = got == 0;
                break;
            }
            have += static_cast<std::size_t>(got);
        }
        return have;
    });
    if (error != 0) {
        state_ = failed(error);
    } else if (have > size_) {
        state_ = damaged("grew while it was read");
    } else if (!at_end && have < size_) {
        return;
    }
    ended_ = true;
    Fd(std::exchange(fd_, -1)).reset();
}

std::optional<std::filesystem::path> set_aside_state_file(const std::filesystem::path& file, std::string_view suffix) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::filesystem::path target = path_with_suffix(file, std::string(suffix) + std::to_string(ms));
    if (replace_file(file, target) != 0) return std::nullopt;
    (void)sync_directory(file.parent_path());
    return target;
}

namespace {

// Fills `temp`, just created as `fd`, with `bytes` and renames it over `file`
// (replace_state_file's crash model).
std::optional<std::string> fill_and_replace(Fd fd, const std::filesystem::path& temp, const std::filesystem::path& file,
                                            std::string_view bytes) {
    int e = write_all(fd.get(), bytes);
    if (e == 0) e = sync_file(fd.get());
    if (e == 0 && fd.close() != 0) e = errno;
    if (e == 0) e = replace_file(temp, file);
    if (e != 0) {
        (void)remove_file(temp);
        return os_error_text(e);
    }
    (void)sync_directory(file.parent_path());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> replace_state_file(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path temp = path_with_suffix(file, ".tmp");
    if (int e = remove_file(temp)) return os_error_text(e);
    Fd fd(create_private_file(temp));
    if (fd.get() < 0) return os_error_text(errno);
    return fill_and_replace(std::move(fd), temp, file, bytes);
}

std::optional<std::string> replace_shared_state_file(const std::filesystem::path& file, std::string_view bytes) {
    static std::atomic<std::uint64_t> counter{0};
    // A name taken already is one a crashed run left: the next number.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path temp = path_with_suffix(
            file, "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp");
        Fd fd(create_private_file(temp));
        if (fd.get() >= 0) return fill_and_replace(std::move(fd), temp, file, bytes);
        if (errno != EEXIST) return os_error_text(errno);
    }
    return os_error_text(EEXIST);
}

}  // namespace varn::util
