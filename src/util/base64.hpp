#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::util {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, length a multiple of 4,
// padding only at the end, and the unused bits of the last symbol zero
// (so every byte string has exactly one accepted encoding). No whitespace.
std::optional<std::string> base64_decode(std::string_view text);

// Decoded size of a text that base64_decode would accept, without decoding.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace varn::util
