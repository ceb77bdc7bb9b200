// Feeds bytes as a page call's payload (a JSON value when they parse, else a
// raw-bytes payload) through every argument reader and through the
// dispatcher over a row of each reader kind, with operations that are not
// installed (the page commands' rows are made of these readers). Checks that a refused
// argument is always reported in the wrapped form naming its key and
// command, and that every command answers exactly once with valid JSON.
// fuzz-sources: src/core/command_args.cpp src/agent_runtime/records.cpp src/core/responder.cpp src/core/replies.cpp
// fuzz-sources: src/commands/dispatcher.cpp src/commands/operation_table.cpp src/core/worker_pool.cpp
#include "agent_runtime/records.hpp"
#include "commands/dispatcher.hpp"
#include "commands/operation_table.hpp"
#include "core/command_args.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace varn;

// No windows and no dialogs (the operations are not installed anyway); task
// work runs at once so every answer is in before the check.
class NoWindows final : public Windows {
    // Every window action fails with the same text, so a command that reaches a window gets an
    // error answer instead of a crash.
    Done none() { return std::unexpected(std::string("no windows")); }

public:
    bool exists(const std::string&) override { return false; }
    Done show(const std::string&) override { return none(); }
    Done hide(const std::string&) override { return none(); }
    Done set_focus(const std::string&) override { return none(); }
    Done center(const std::string&) override { return none(); }
    Done unminimize(const std::string&) override { return none(); }
    Done set_always_on_top(const std::string&, bool) override { return none(); }
    Done set_fullscreen(const std::string&, bool) override { return none(); }
    Result<bool> is_focused(const std::string&) override { return std::unexpected(std::string("no windows")); }
    Result<bool> is_visible(const std::string&) override { return std::unexpected(std::string("no windows")); }
    Done emit_to(const std::string&, const std::string&, const json::Value&) override { return none(); }
    Done emit_all(const std::string&, const json::Value&) override { return none(); }
};

class NoDialogs final : public Dialogs {
public:
    void choose_folder(const std::string&, const std::string&,
                       std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    void choose_program(const std::string&, std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    void ask_yes_no_cancel(const std::string&, const std::string&, std::function<void(Choice)> done) override {
        done(Choice::cancel);
    }
};

// spawn_blocking runs the work on the calling thread before returning, so any answer a command
// hands off is already counted when the checks run.
class InlineApp final : public App {
public:
    AppState& state() override { return state_; }
    Result<std::filesystem::path> data_dir() override { return std::unexpected(std::string("no data directory")); }
    Windows& windows() override { return windows_; }
    Dialogs& dialogs() override { return dialogs_; }
    Done spawn_blocking(std::function<void()> f) override {
        f();
        return {};
    }
    // Answers a default-built hold, never an empty optional.
    std::optional<WorkerPool::LongHold> hold_worker_for_long() override { return WorkerPool::LongHold(); }
    void exit(int) override {}

private:
    AppState state_;
    NoWindows windows_;
    NoDialogs dialogs_;
};

// A successful read passes; a failure must start with the wrapped prefix, e.g. key "path" gives
// "invalid args `path` for command `fuzz`: ", else the run aborts. rfind at position 0 is a prefix
// test.
void check_refusal(const Result<std::string>& r, std::string_view command, std::string_view key) {
    if (r) return;
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    if (r.error().rfind(prefix, 0) != 0) std::abort();
}

// Folds each reader's result type into one Result<std::string>, keeping only the error, so a
// single check serves every reader; the value read is dropped.
template <typename T>
Result<std::string> as_text(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return std::string();
}

// A record reader that takes any value: the row then passes the value on.
Result<json::Value> any_value(const json::Value& value) { return value; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and shared by every input, so its state carries over from one input to the next.
    static InlineApp app;
    // Every handler ignores its arguments and returns kOk, so an error answer can only come from
    // reading the arguments or from the dispatcher itself.
    static const Dispatcher dispatcher(std::make_shared<const OperationTable>(
        OperationTable(
            {
                command("text", Runs::inline_call, arg::text{"path"}, arg::app, arg::state,
                        [](std::string, App&, AppState&) { return kOk; }),
                command("optional_text", Runs::inline_call, arg::optional_text{"code"},
                        [](std::optional<std::string>) { return kOk; }),
                command("flag", Runs::inline_call, arg::flag{"allow"}, [](bool) { return kOk; }),
                command("text_list", Runs::inline_call, arg::text_list{"folders"},
                        [](std::vector<std::string>) { return kOk; }),
                command("optional_json", Runs::inline_call, arg::optional_json{"result"},
                        [](std::optional<json::Value>) { return kOk; }),
                command("tool_call", Runs::inline_call, arg::record{"request", agent_runtime::tool_call_from_json},
                        arg::window, [](agent_runtime::ToolCall, WindowLabel) { return kOk; }),
                command("record", Runs::inline_call, arg::checked_value{"request", any_value},
                        [](json::Value) { return kOk; }),
                command("answer_later", Runs::inline_call, arg::app, arg::state,
                        arg::answer<std::optional<std::string>>,
                        [](App&, AppState&, std::function<void(Result<std::optional<std::string>>)>) {}),
            })
            .unavailable()));

    // The payload is raw bytes unless the whole input parses as JSON, so each input follows
    // exactly one of the two payload paths.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Payload payload = RawBytes{std::string(text)};
    if (auto parsed = json::parse(text)) payload = std::move(*parsed);

    // Copied for each command below with only the name changed; the window and app fill the rows'
    // arg::window and arg::app.
    CommandCall call;
    call.name = "fuzz";
    call.payload = payload;
    call.window = "main";
    call.app = &app;
    // Each reader is tried on each key, including keys of other readers' rows, so a type mismatch
    // such as a list under "allow" must also be reported in the wrapped form.
    for (const char* key : {"path", "allow", "folders", "code", "result", "request"}) {
        check_refusal(as_text(command_arg_string("fuzz", key, call)), "fuzz", key);
        check_refusal(as_text(command_arg_optional_string("fuzz", key, call)), "fuzz", key);
        check_refusal(as_text(command_arg_bool("fuzz", key, call)), "fuzz", key);
        check_refusal(as_text(command_arg_string_list("fuzz", key, call)), "fuzz", key);
        check_refusal(as_text(command_arg_optional_json("fuzz", key, call)), "fuzz", key);
        check_refusal(as_text(command_arg_record("fuzz", key, call, agent_runtime::tool_call_from_json)), "fuzz", key);
    }

    // Each listed command runs with its own counter and flag, captured by reference in the
    // responder.
    for (std::string_view name : dispatcher.command_names()) {
        int answers = 0;
        bool valid = true;
        CommandCall c = call;
        c.name = std::string(name);
        // valid reflects only the latest answer; a second answer is still caught by the count.
        c.responder = Responder([&](Answer a) {
            ++answers;
            valid = json::parse(a.json).has_value();
        });
        // A refused invocation, no answer, more than one answer, or an answer that is not valid
        // JSON aborts the run.
        if (!dispatcher.invoke_handler(std::move(c)) || answers != 1 || !valid) std::abort();
    }
    return 0;
}
