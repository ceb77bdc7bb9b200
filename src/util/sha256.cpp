/*
 * Hex-encoded SHA-256 of a byte range or of a descriptor's remaining bytes, both fed through one
 * Sha256Digest and finished into 32 bytes that hex spells as 64 digits.
 */
#include "util/sha256.hpp"

#include "util/sha256_digest.hpp"
#include "util/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace varn::util {
namespace {

std::string hex(const std::array<unsigned char, 32>& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char c : digest) {
        // The high nibble comes first: byte 0xa5 spells "a5".
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256Digest d;
    d.update(bytes.data(), bytes.size());
    return hex(d.finish());
}

std::expected<std::string, std::string> sha256_fd_hex(int fd) {
    Sha256Digest d;
    std::vector<char> buf(65536);
    for (;;) {
        // A read cut by a signal is retried; any other error ends the hash with its text, and a
        // read of 0 bytes marks the end.
        const auto n = ::read(fd, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        d.update(buf.data(), static_cast<std::size_t>(n));
    }
    return hex(d.finish());
}

}  // namespace varn::util
