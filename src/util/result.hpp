#pragma once
// The answer of an operation that can fail with a message for its caller.
#include <expected>
#include <string>

namespace varn {

template <typename T>
using Result = std::expected<T, std::string>;

using Done = Result<void>;

inline const Done kOk{};

}  // namespace varn
