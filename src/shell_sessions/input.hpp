#pragma once
// The shell.session tool's input: one operation on a session, chosen by the
// key "operation" (or by the first element of the array form).
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace varn::shell_sessions {

struct Start {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::uint64_t timeoutMs = 0;
};

struct Read {
    std::string sessionId;
    std::uint64_t waitMs = 0;
};

struct Write {
    std::string sessionId;
    std::string text;
    bool closeStdin = false;
};

struct Stop {
    std::string sessionId;
};

using Input = std::variant<Start, Read, Write, Stop>;

// Reads the caller's copy of the input strictly; the error is the reader's
// text (missing field, unknown variant, unknown field, invalid type, invalid
// value, invalid length).
std::expected<Input, std::string> session_input_from_json(const json::Value& value);

}  // namespace varn::shell_sessions
