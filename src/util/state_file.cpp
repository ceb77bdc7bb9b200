#include "util/state_file.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace varn::util {

namespace {

StateFile damaged(std::string reason) { return {StateFileStatus::damaged, {}, std::move(reason), 0}; }
StateFile failed(int error) { return {StateFileStatus::damaged, {}, os_error_text(error), error}; }


void sync_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

StateFile read_state_file(const std::filesystem::path& file, std::size_t cap) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        return failed(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return damaged("not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > cap) return damaged("larger than " + std::to_string(cap) + " bytes");

    StateFile out{StateFileStatus::ok, {}, {}, 0};
    // One byte past the size seen sees a file that grows while it is read;
    // it is read to one byte past the cap and no further. The buffer is not
    // zero-filled first: for a ledger of hundreds of megabytes that would
    // cost as much as the read itself.
    std::size_t room = std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size)) + 1;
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

std::optional<std::filesystem::path> set_aside_state_file(const std::filesystem::path& file, std::string_view suffix) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::filesystem::path target = file.string() + std::string(suffix) + std::to_string(ms);
    if (::rename(file.c_str(), target.c_str()) != 0) return std::nullopt;
    sync_directory(file.parent_path());
    return target;
}

std::optional<std::string> replace_state_file(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path temp = file.string() + ".tmp";
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error_text(errno);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return os_error_text(errno);
    int e = write_all(fd.get(), bytes);
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (e == 0 && fd.close() != 0) e = errno;
    if (e == 0 && ::rename(temp.c_str(), file.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temp.c_str());
        return os_error_text(e);
    }
    sync_directory(file.parent_path());
    return std::nullopt;
}

}  // namespace varn::util
