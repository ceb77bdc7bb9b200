#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::util {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// The length of base64_encode(bytes) for `bytes` bytes.
std::size_t base64_encoded_size(std::size_t bytes);

// Writes the padded text of `bytes` to `out`, which has room for
// base64_encoded_size(bytes.size()) characters. Lets a caller code straight
// into a buffer it writes once (a 50 MiB reply is not zero-filled and copied).
void base64_encode_to(std::string_view bytes, char* out);

// Strict decoding: the standard alphabet only, length a multiple of 4,
// padding only at the end, and the unused bits of the last symbol zero
// (so every byte string has exactly one accepted encoding). No whitespace.
std::optional<std::string> base64_decode(std::string_view text);

// Decoded size of a text that base64_decode would accept, without decoding.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// Whether base64_decode would accept `text`, checked without decoding, so a
// size limit can be tested (base64_decoded_size) before any memory is taken.
bool is_canonical_base64(std::string_view text);

// Decodes a text that is_canonical_base64 accepted into `out`, which has room
// for *base64_decoded_size(text) bytes. Unchecked input is a caller fault.
void base64_decode_to(std::string_view text, char* out);

// Decodes a text that is_canonical_base64 accepted, into a string written
// once.
std::string base64_decode_checked(std::string_view text);

}  // namespace varn::util
