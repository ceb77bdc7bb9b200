#pragma once
// What the agent runtime needs from the other modules: the guards the policy
// consults and the tools the executor dispatches to.
//
// Every member starts out answering that the guard or tool is not available
// (kServiceUnavailable). Nothing here ever pretends to succeed: a module that
// is not installed makes its calls fail or be refused, never pass. Each
// module plugs its real function in at start-up.
#include "agent_runtime/inputs.hpp"
#include "agent_runtime/records.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace varn::agent_runtime {

inline constexpr const char* kServiceUnavailable = "本机工具不可用";

// The operation a shell.session input names.
enum class SessionOperation { start, read, write, stop };

// What shell.run gives back when the command could be started.
struct ShellRunOutcome {
    json::Value output;  // the result object ("stdout", "stderr", "stopReason", ...)
    std::int32_t exitCode = 0;
};

// A tool that a feature brings along: it joins the runtime by its name in
// ToolServices::tools, from the feature's wiring file, and is judged and run
// like the built-in ones (the task must be running; the outcome and the
// output are recorded the same way). A sub-agent may not call it.
//
// The built-in tools whose whole run is the feature's (screen.capture,
// wms.query, app.list, app.launch, app.inspect, app.act) are entries here
// too, with only their run: the runtime judges them itself, through the
// hooks below, and answers kServiceUnavailable while one has no entry.
struct Tool {
    // kAllow, kAsk, or the refusal text.
    std::function<std::string(App&, const std::string& owner, const ToolCall& call)> policy;
    // The tool's output object, or its failure's text.
    std::function<Result<json::Value>(App&, const std::string& owner, const ToolCall& call)> run;
};

struct ToolServices {
    // ---- Tools by name ---------------------------------------------------
    // The built-in tools that are members below are not looked up here.
    std::map<std::string, Tool, std::less<>> tools;

    // ---- Folder grants -------------------------------------------------
    // The canonical path when it lies inside a granted folder, else the
    // refusal text ("无法访问：…", "这个路径没有被 VOZE Rizuzav 授权。", ...).
    std::function<Result<std::string>(AppState&, const std::string& path)> authorize_path =
        [](AppState&, const std::string&) -> Result<std::string> { return std::unexpected(kServiceUnavailable); };
    // Where a write would land (canonical), else the refusal text.
    std::function<Result<std::string>(AppState&, const std::string& path)> resolve_write_target =
        [](AppState&, const std::string&) -> Result<std::string> { return std::unexpected(kServiceUnavailable); };

    // ---- Shell sessions --------------------------------------------------
    // Reads the RAW input as the shell-session record itself (so its reading
    // error is the answer) and checks the call against the registry. Gives the
    // session's working folder: Start's cwd, or the folder the session was
    // started in.
    std::function<Result<std::string>(AppState&, const std::string& owner, const std::string& taskId,
                                      const json::Value& input)>
        validate_shell_session_call =
            [](AppState&, const std::string&, const std::string&, const json::Value&) -> Result<std::string> {
        return std::unexpected(kServiceUnavailable);
    };
    // The operation the raw input names, or its reading error.
    std::function<Result<SessionOperation>(const json::Value& input)> session_operation =
        [](const json::Value&) -> Result<SessionOperation> { return std::unexpected(kServiceUnavailable); };
    // Without a session module no session can be running.
    std::function<bool(AppState&, const std::string& owner, const std::string& taskId)> task_has_running_session =
        [](AppState&, const std::string&, const std::string&) { return false; };
    // Sets the stop flags of the task's sessions; never waits.
    std::function<void(AppState&, const std::string& owner, const std::string& taskId)> stop_task_sessions =
        [](AppState&, const std::string&, const std::string&) {};

    // ---- WMS link --------------------------------------------------------
    // Nothing when the input is a valid query, else its refusal text.
    std::function<Result<void>(const json::Value& input)> parse_wms_query_input =
        [](const json::Value&) -> Result<void> { return std::unexpected(kServiceUnavailable); };

    // ---- Applications ----------------------------------------------------
    // "allow", "ask" or a refusal text.
    std::function<std::string(App&, const std::string& owner, const std::string& taskId, const std::string& tool,
                              const json::Value& input)>
        app_tool_policy = [](App&, const std::string&, const std::string&, const std::string&,
                             const json::Value&) -> std::string { return kServiceUnavailable; };
    // The observation the act refers to (as JSON), else the refusal text.
    std::function<Result<json::Value>(App&, const std::string& owner, const std::string& taskId, const ActInput&)>
        validate_app_act = [](App&, const std::string&, const std::string&, const ActInput&) -> Result<json::Value> {
        return std::unexpected(kServiceUnavailable);
    };

    // ---- Tools the runtime runs with its own part --------------------------
    // Members, not entries: the runtime records what each did (the path, the
    // exit code, how a session ended) and gives fs.write its own approval.
    // fs.list: the DirectoryEntry objects {name, path, is_dir, size} as a JSON array.
    std::function<Result<json::Value>(AppState&, const std::string& path)> list_directory =
        [](AppState&, const std::string&) -> Result<json::Value> { return std::unexpected(kServiceUnavailable); };
    // fs.read: the file's text.
    std::function<Result<std::string>(AppState&, const std::string& path)> read_text_file =
        [](AppState&, const std::string&) -> Result<std::string> { return std::unexpected(kServiceUnavailable); };
    // fs.write: overwrite is true only when the user approved this very call.
    std::function<Result<void>(AppState&, const std::string& path, const std::string& content, bool overwrite)>
        write_file_guarded = [](AppState&, const std::string&, const std::string&, bool) -> Result<void> {
        return std::unexpected(kServiceUnavailable);
    };
    // file.open
    std::function<Result<void>(AppState&, const std::string& path)> open_local_file =
        [](AppState&, const std::string&) -> Result<void> { return std::unexpected(kServiceUnavailable); };
    // shell.run: the result object and exit code, or the start failure's text.
    std::function<Result<ShellRunOutcome>(App&, const ShellInput&, const std::string& taskId)> run_shell_command =
        [](App&, const ShellInput&, const std::string&) -> Result<ShellRunOutcome> {
        return std::unexpected(kServiceUnavailable);
    };
    // shell.session: the session's state object ("sessionId" added for a
    // start). `cwd` is what validate_shell_session_call gave.
    std::function<Result<json::Value>(App&, const std::string& owner, const std::string& taskId,
                                      const std::string& callId, const json::Value& input, const std::string& cwd)>
        run_shell_session_operation =
            [](App&, const std::string&, const std::string&, const std::string&, const json::Value&,
               const std::string&) -> Result<json::Value> { return std::unexpected(kServiceUnavailable); };
};

// The built-in tools that are entries of ToolServices::tools.
inline constexpr std::string_view kBuiltinEntryTools[] = {"screen.capture", "wms.query",   "app.list",
                                                          "app.launch",     "app.inspect", "app.act"};

}  // namespace varn::agent_runtime
