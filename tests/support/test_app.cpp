/*
 * Implements the test doubles and the app that holds them. RecordingWindows logs each operation
 * before it looks the window up, so calls on unknown windows still show in the log. Changes go
 * through operate and reads through query. ScriptedDialogs takes the next queued answer as the
 * dialog is opened and hands it to the callback, either at once or on a detached thread. TestApp
 * builds a HeadlessApp with two workers and the recording windows and scripted dialogs, counts
 * blocking hand-offs, and gates data_dir() on both the given directory and data_dir_ok.
 */
#include "support/test_app.hpp"

#include <thread>
#include <utility>

namespace varn::testing {

namespace {

// Two are enough to show work leaving the caller's thread, and cheap to
// start for every test.
constexpr std::size_t kTestWorkers = 2;

// The next scripted answer, or `otherwise` once the script is used up.
template <typename T>
T next_answer(std::deque<T>& script, T otherwise) {
    // An empty script gives `otherwise`: Choice::cancel for confirmations and an empty optional
    // for the pickers.
    if (script.empty()) return otherwise;
    T next = std::move(script.front());
    script.pop_front();
    return next;
}

}  // namespace

// Only looks the label up, so it adds nothing to the log and never fails.
bool RecordingWindows::exists(const std::string& label) { return windows.count(label) > 0; }

Done RecordingWindows::show(const std::string& label) {
    return operate("show " + label, label, [](State& s) { s.visible = true; });
}

Done RecordingWindows::hide(const std::string& label) {
    return operate("hide " + label, label, [](State& s) { s.visible = false; });
}

Done RecordingWindows::set_focus(const std::string& label) {
    // Capturing label by reference is fine because operate runs `change` before it returns. The
    // focus moves only when the window exists and fail_ops is off.
    return operate("focus " + label, label, [this, &label](State&) {
        // One window has the focus at a time.
        for (auto& [name, state] : windows) state.focused = name == label;
    });
}

Done RecordingWindows::center(const std::string& label) {
    // Only the log entry and the existence and fail_ops checks matter here; the window's state is
    // left as it was.
    return operate("center " + label, label, [](State&) {});
}

Done RecordingWindows::unminimize(const std::string& label) {
    return operate("unminimize " + label, label, [](State&) {});
}

Done RecordingWindows::set_always_on_top(const std::string& label, bool on) {
    return operate("top " + label + (on ? " on" : " off"), label, [](State&) {});
}

Done RecordingWindows::set_fullscreen(const std::string& label, bool on) {
    return operate("full " + label + (on ? " on" : " off"), label, [](State&) {});
}

// Reads are not logged, unlike the operations.
Result<bool> RecordingWindows::is_focused(const std::string& label) { return query(label, &State::focused); }

Result<bool> RecordingWindows::is_visible(const std::string& label) { return query(label, &State::visible); }

// There is no window lookup, so an emit to an unknown label is logged and still succeeds.
Done RecordingWindows::emit_to(const std::string& label, const std::string& event, const json::Value& payload) {
    log.push_back("emit " + label + " " + event);
    payloads.push_back(payload);
    return kOk;
}

Done RecordingWindows::emit_all(const std::string& event, const json::Value& payload) {
    log.push_back("emit * " + event);
    payloads.push_back(payload);
    return kOk;
}

Result<bool> RecordingWindows::page_listens(const std::string& label, const std::string& event,
                                            std::chrono::milliseconds wait) {
    page_waits.push_back(label + " " + event + " " + std::to_string(wait.count()));
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found: " + label);
    // The failure text here is kWindowOpFailedText, while query fails with "query failed".
    if (it->second.fail_queries) return std::unexpected(std::string(kWindowOpFailedText));
    return it->second.page_listening;
}

Result<bool> RecordingWindows::emit_and_wait(const std::string& label, const std::string& event,
                                             const json::Value& payload, std::chrono::milliseconds wait) {
    event_waits.push_back(label + " " + event + " " + std::to_string(wait.count()));
    // The emit is logged and its payload kept before the lookup, so an unknown label leaves both
    // entries and then fails.
    if (auto sent = emit_to(label, event, payload); !sent) return std::unexpected(sent.error());
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found: " + label);
    // The hook runs after the send and before the answer, so a test can act while the page is
    // taking the event.
    if (while_taking) while_taking();
    return it->second.page_takes;
}

Result<bool> RecordingWindows::show_drawn(const std::string& label, std::chrono::milliseconds) {
    // Both steps are logged; if show fails, the focus step is never attempted.
    if (auto shown = show(label); !shown) return std::unexpected(shown.error());
    if (auto focused = set_focus(label); !focused) return std::unexpected(focused.error());
    // at() cannot throw here: set_focus succeeded, so the window exists.
    State& state = windows.at(label);
    // When the page does not draw, the window ends up hidden and unfocused, as if it had never
    // been shown.
    if (!state.page_draws) state.visible = state.focused = false;
    return state.page_draws;
}

// The entry is logged first, so failed operations appear in the log too.
Done RecordingWindows::operate(std::string entry, const std::string& label, const std::function<void(State&)>& change) {
    log.push_back(std::move(entry));
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found: " + label);
    if (it->second.fail_ops) return std::unexpected(std::string(kWindowOpFailedText));
    change(it->second);
    return kOk;
}

Result<bool> RecordingWindows::query(const std::string& label, bool State::*field) {
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found: " + label);
    if (it->second.fail_queries) return std::unexpected(std::string("query failed"));
    return it->second.*field;
}

void ScriptedDialogs::choose_folder(const std::string& title, const std::string& start,
                                    std::function<void(std::optional<std::string>)> done) {
    ++folder_dialogs;
    last_title = title;
    last_start = start;
    // The answer is popped when the lambda is built, on the caller's thread. The queue is
    // therefore never touched by the answering thread.
    answer([done = std::move(done), picked = next_answer(folders, {})] { done(picked); });
}

void ScriptedDialogs::choose_program(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    ++program_dialogs;
    last_title = title;
    answer([done = std::move(done), picked = next_answer(programs, {})] { done(picked); });
}

void ScriptedDialogs::ask_yes_no_cancel(const std::string& title, const std::string& message,
                                        std::function<void(Choice)> done) {
    ++confirm_dialogs;
    last_title = title;
    last_message = message;
    answer([done = std::move(done), choice = next_answer(answers, Choice::cancel)] { done(choice); });
}

void ScriptedDialogs::answer(std::function<void()> reply) const {
    // A detached reply can run after the call returns, so the test must wait for it and keep
    // whatever `done` captured alive.
    if (answer_from_another_thread)
        std::thread(std::move(reply)).detach();
    else
        reply();
}

// windows_ and dialogs_ are declared before app_, so they are already built when their addresses
// reach it. Without a directory, an empty path is passed and has_data_dir_ stays false.
TestApp::TestApp(Options options)
    : has_data_dir_(options.data_dir.has_value()),
      app_(options.data_dir.value_or(std::filesystem::path()),
           HeadlessApp::Options{.workers = kTestWorkers,
                                .blocking_inline = options.blocking_inline,
                                .windows = &windows_,
                                .dialogs = &dialogs_}) {}

Result<std::filesystem::path> TestApp::data_dir() {
    if (!has_data_dir_ || !data_dir_ok.load()) return std::unexpected(std::string(kNoDataDirText));
    return app_.data_dir();
}

Done TestApp::spawn_blocking(std::function<void()> f) {
    // The count goes up before the hand-off, so a hand-off that fails is counted as well.
    ++spawned_;
    return app_.spawn_blocking(std::move(f));
}

}  // namespace varn::testing
