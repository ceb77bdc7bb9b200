#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace varn::util {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Hash of a file's bytes, read in 65536-byte blocks; the I/O error's text on failure.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
// Same, for an already open descriptor (read from its current offset).
std::expected<std::string, std::string> sha256_fd_hex(int fd);

}  // namespace varn::util
