/*
 * Linux side of the grant checks. A program is opened read-only and non-blocking, then judged
 * through that descriptor: a regular file, some execute bit, the ELF magic and no interpreter
 * name. Paths are made canonical by the standard library and shown as lossy UTF-8.
 */
#include "applications/grants.hpp"

#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace varn::applications {

namespace {

bool has_elf_magic(int fd) {
    std::array<char, 4> magic{};
    // pread reads at offset 0 without moving the descriptor's position, so later hashing of the
    // same descriptor is unaffected; a file under 4 bytes or a read error gives false.
    ssize_t n = ::pread(fd, magic.data(), magic.size(), 0);
    return n == 4 && std::memcmp(magic.data(),
                                 "\x7f"
                                 "ELF",
                                 4) == 0;
}

// 0111 is any of the owner, group or other execute bits, and one of them is enough.
bool grantable_stat(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0; }

}  // namespace

int open_program(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_grantable_descriptor(int fd, const std::filesystem::path& path) {
    struct stat st {};
    // fstat on the open descriptor tests the very file that was opened, not whatever the path
    // names now.
    if (::fstat(fd, &st) != 0 || !grantable_stat(st)) return false;
    if (!has_elf_magic(fd)) return false;
    return !is_command_interpreter(path.filename().string());
}

Result<std::filesystem::path> canonical_program_path(const std::string& chosen) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(chosen, ec);
    if (ec) return std::unexpected(util::os_error_text(ec.value()));
    return canonical;
}

std::string program_path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

}  // namespace varn::applications
