#pragma once
// The answer of an operation that can fail with a message for its caller.
#include <expected>
#include <string>
#include <string_view>

namespace varn {

template <typename T>
using Result = std::expected<T, std::string>;

using Done = Result<void>;

inline const Done kOk{};

// The failure with `text`, which a Result of any type takes.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace varn
