#pragma once
// The typed records that tool inputs are read into before anything is
// decided or done. The readers are strict about shape (only the record's
// keys, or an array in declaration order) and judge no content: lengths,
// ranges and paths belong to the tools and guards that use the records.
#include "json/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::agent_runtime {

// fs.list, fs.read, file.open
struct PathInput {
    std::string path;
};

// fs.write
struct WriteInput {
    std::string path;
    std::string content;
};

// One scripted answer to a prompt of a shell.run command.
struct InputStep {
    std::string waitFor;
    std::string send;
};

inline constexpr std::uint64_t kDefaultShellTimeoutMs = 30000;

// shell.run
struct ShellInput {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::uint64_t timeoutMs = kDefaultShellTimeoutMs;
    std::optional<std::string> stdin_text;  // key "stdin"
    std::vector<InputStep> inputSteps;
};

// app.launch, app.inspect
struct AppInput {
    std::string appId;
    std::optional<std::uint32_t> processId;
};

// app.act
struct ActInput {
    std::string appId;
    std::string observationId;
    std::uint64_t elementId = 0;
    std::string action;
    std::optional<std::string> value;
};

namespace wms {
// wms.query; its content is judged by the WMS link's parse_wms_query_input.
struct Input {
    std::string mode;
    std::vector<std::string> numbers;
    std::uint32_t startSequence = 1;
    std::string prefix;
};
}  // namespace wms

// Each reader takes the caller's copy of the input (or one element of it)
// and gives the record or the reading error's text.
Result<PathInput> path_input_from_json(const json::Value& v);
Result<WriteInput> write_input_from_json(const json::Value& v);
Result<ShellInput> shell_input_from_json(const json::Value& v);
Result<std::vector<InputStep>> input_steps_from_json(const json::Value& v);
Result<InputStep> input_step_from_json(const json::Value& v);
Result<std::vector<std::string>> string_list_from_json(const json::Value& v);
Result<AppInput> app_input_from_json(const json::Value& v);
Result<ActInput> act_input_from_json(const json::Value& v);
Result<wms::Input> wms_input_from_json(const json::Value& v);

}  // namespace varn::agent_runtime
