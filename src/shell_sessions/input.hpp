#pragma once
// The shell tools' inputs: shell.run's command, and shell.session's one
// operation on a session, chosen by the key "operation" (or by the first
// element of the array form).
#include "controlled_process/runner.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varn::shell_sessions {

// shell.run's record is the runner's own, read here.
using controlled_process::InputStep;
using controlled_process::ShellInput;

// Each reader takes the caller's copy of the input (or one element of it)
// and gives the record or the reading error's text; shape only (only the
// record's keys, or an array in declaration order), never content.
Result<ShellInput> shell_input_from_json(const json::Value& v);
Result<std::vector<InputStep>> input_steps_from_json(const json::Value& v);
Result<InputStep> input_step_from_json(const json::Value& v);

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
