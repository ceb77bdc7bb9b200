#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace varn::util {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Hash of the bytes of an open descriptor from its current offset to the
// end, read in 65536-byte blocks; the I/O error's text on failure.
std::expected<std::string, std::string> sha256_fd_hex(int fd);

}  // namespace varn::util
