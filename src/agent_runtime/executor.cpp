#include "agent_runtime/executor.hpp"

#include "agent_runtime/policy.hpp"
#include "agent_runtime/texts.hpp"

#include <algorithm>

namespace varn::agent_runtime {

namespace {

std::string_view shell_message(std::string_view code) {
    if (code == "PROMPT_NOT_FOUND") return texts::kPromptNotFound;
    if (code == "CANCELLED") return texts::kShellCancelled;
    if (code == "TIMEOUT") return texts::kShellTimeout;
    return texts::kShellFailed;
}

json::Value tool_error(std::string_view code, std::string_view message) {
    json::Value e = json::Value::object();
    e["code"] = std::string(code);
    e["message"] = std::string(message);
    return e;
}

bool member_is_text(const json::Value& v, const char* key, std::string_view text) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

Result<ToolResult> execute_native_tool(const ToolJob& job, const ToolServices& services) {
    App& app = *job.app;
    AppState& state = app.state();
    const ToolCall& call = job.call;
    ToolResult result = new_tool_result(call);
    Read<ToolInput> read_here;
    if (!job.input) read_here = read_tool_input(call.name, call.input);
    const Read<ToolInput>& input = job.input ? *job.input : read_here;

    const std::string outcome = evaluate_tool_policy(call, input, app, job.owner, services);
    if (outcome == kAsk) {
        if (!job.approved) return std::unexpected(std::string(texts::kConditionsChanged));
    } else if (outcome != kAllow) {
        return std::unexpected(outcome);
    }

    {
        auto tasks = task_map(state).lock();
        if (!tasks) return std::unexpected(std::string(texts::kTasksUnavailable));
        auto it = (*tasks)->find(call.taskId);
        if (it == (*tasks)->end() || is_terminal_status(it->second.status))
            return std::unexpected(std::string(texts::kTaskStopped));
    }

    const std::string& name = call.name;
    if (name == "fs.list" || name == "fs.read" || name == "file.open") {
        if (!input) return std::unexpected(input.error());
        const std::string& path = std::get<PathInput>(*input).path;
        if (name == "fs.list") {
            auto entries = services.list_directory(state, path);
            if (!entries) return std::unexpected(entries.error());
            result.output = std::move(*entries);
        } else if (name == "fs.read") {
            auto content = services.read_text_file(state, path);
            if (!content) return std::unexpected(content.error());
            result.output = json::Value{{"content", std::move(*content)}};
        } else {
            auto opened = services.open_local_file(state, path);
            if (!opened) return std::unexpected(opened.error());
            result.output = json::Value{{"opened", true}};
        }
        result.path = path;
        result.success = true;
        return result;
    }
    if (name == "fs.write") {
        if (!input) return std::unexpected(input.error());
        const WriteInput& write = std::get<WriteInput>(*input);
        auto written = services.write_file_guarded(state, write.path, write.content, job.approved);
        if (!written) return std::unexpected(written.error());
        result.output =
            json::Value{{"path", write.path}, {"bytesWritten", static_cast<std::uint64_t>(write.content.size())}};
        result.path = write.path;
        result.success = true;
        return result;
    }
    if (name == "shell.run") {
        if (!input) return std::unexpected(input.error());
        const ShellInput& shell = std::get<ShellInput>(*input);
        auto run = services.run_shell_command(app, shell, call.taskId);
        if (!run) return std::unexpected(run.error());
        const json::Value& output = run->output;
        result.output = output;
        result.path = shell.cwd;
        result.exitCode = run->exitCode;
        if (run->exitCode == 0) {
            result.success = true;
            return result;
        }
        std::string code(texts::kCodeShellFailed);
        if (output.is_object()) {
            auto it = output.find("stopReason");
            if (it != output.end() && it->is_string()) code = it->get<std::string>();
        }
        result.error = tool_error(code, shell_message(code));
        return result;
    }
    if (name == "shell.session") {
        auto cwd = services.validate_shell_session_call(state, job.owner, call.taskId, call.input);
        if (!cwd) return std::unexpected(cwd.error());
        auto operation = services.session_operation(call.input);
        if (!operation) return std::unexpected(operation.error());
        auto output = services.run_shell_session_operation(app, job.owner, call.taskId, call.callId, call.input, *cwd);
        if (!output) return std::unexpected(output.error());
        if (*operation == SessionOperation::stop && member_is_text(*output, "stopReason", "CANCELLED")) {
            (*output)["stopped"] = true;
            result.output = *output;
            result.success = true;
            return result;
        }
        result.output = *output;
        if (member_is_text(*output, "status", "failed")) {
            result.error = tool_error(texts::kCodeSessionFailed, texts::kSessionFailed);
            return result;
        }
        result.success = true;
        return result;
    }
    if (auto tool = services.tools.find(name); tool != services.tools.end() && tool->second.run) {
        auto output = tool->second.run(app, job.owner, call);
        if (!output) return std::unexpected(output.error());
        result.output = std::move(*output);
        result.success = true;
        return result;
    }
    // A built-in tool whose feature this build lacks.
    if (std::ranges::find(kBuiltinEntryTools, name) != std::ranges::end(kBuiltinEntryTools))
        return std::unexpected(std::string(kServiceUnavailable));
    return std::unexpected(std::string(texts::kToolNotRegistered));
}

}  // namespace varn::agent_runtime
