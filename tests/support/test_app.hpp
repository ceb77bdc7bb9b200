#pragma once
// The application handle the tests share: the headless application with
// windows that record what is done to them, dialogs that answer from a
// script, and the test's choice of data directory and of where blocking
// work runs.
#include "core/app.hpp"
#include "core/headless_app.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::testing {

// What data_dir() answers when the test gives the app no data directory.
inline constexpr std::string_view kNoDataDirText = "no data directory";
// What a window operation answers once its window is set to fail.
inline constexpr std::string_view kWindowOpFailedText = "window operation failed";

// Windows that exist once the test names them (`windows["main"]`), and a log
// of every operation ("show main", "top capture on", "emit zorlet EVENT",
// "emit * EVENT") with the payloads sent. An operation on a window that does
// not exist is logged and fails. Driven from one thread at a time.
class RecordingWindows final : public Windows {
public:
    struct State {
        bool visible = false;
        bool focused = false;
        bool fail_queries = false;   // is_visible and is_focused fail
        bool fail_ops = false;       // every operation fails with kWindowOpFailedText
        bool page_listening = true;  // what page_listens answers (fails with fail_queries)
        bool page_takes = true;      // what emit_and_wait answers once it has sent
        bool page_draws = true;      // what show_drawn answers once it has shown (hidden again when false)
    };
    std::map<std::string, State> windows;
    std::vector<std::string> log;
    // Each page_listens asked: "LABEL EVENT WAIT-MS".
    std::vector<std::string> page_waits;
    // Each emit_and_wait asked: "LABEL EVENT WAIT-MS" (it logs and keeps the
    // payload as emit_to does); `while_taking` runs while it waits.
    std::vector<std::string> event_waits;
    std::function<void()> while_taking;
    std::vector<json::Value> payloads;

    bool exists(const std::string& label) override;
    Done show(const std::string& label) override;
    Done hide(const std::string& label) override;
    Done set_focus(const std::string& label) override;
    Done center(const std::string& label) override;
    Done unminimize(const std::string& label) override;
    Done set_always_on_top(const std::string& label, bool on) override;
    Done set_fullscreen(const std::string& label, bool on) override;
    Result<bool> is_focused(const std::string& label) override;
    Result<bool> is_visible(const std::string& label) override;
    Done emit_to(const std::string& label, const std::string& event, const json::Value& payload) override;
    Done emit_all(const std::string& event, const json::Value& payload) override;
    Result<bool> page_listens(const std::string& label, const std::string& event,
                              std::chrono::milliseconds wait) override;
    Result<bool> emit_and_wait(const std::string& label, const std::string& event, const json::Value& payload,
                               std::chrono::milliseconds wait) override;
    // Logs as show and set_focus do.
    Result<bool> show_drawn(const std::string& label, std::chrono::milliseconds wait) override;

private:
    Done operate(std::string entry, const std::string& label, const std::function<void(State&)>& change);
    Result<bool> query(const std::string& label, bool State::*field);
};

// Dialogs that take their answers from the queues, in order; a dialog whose
// queue is empty is cancelled. Each counts how often it was shown.
class ScriptedDialogs final : public Dialogs {
public:
    std::deque<std::optional<std::string>> folders;
    std::deque<std::optional<std::string>> programs;
    std::deque<Choice> answers;
    int folder_dialogs = 0;
    int program_dialogs = 0;
    int confirm_dialogs = 0;
    std::string last_title;
    std::string last_message;
    // Where the last folder picker opened.
    std::string last_start;
    // Answer from another thread, as the main loop would; otherwise at once,
    // on the calling thread, before the call returns.
    bool answer_from_another_thread = false;

    void choose_folder(const std::string& title, const std::string& start,
                       std::function<void(std::optional<std::string>)> done) override;
    void choose_program(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
    void ask_yes_no_cancel(const std::string& title, const std::string& message,
                           std::function<void(Choice)> done) override;

private:
    void answer(std::function<void()> reply) const;
};

// The headless app with the windows and dialogs above in place of its own.
// A suite with more to say derives a small preset from it.
class TestApp : public App {
public:
    struct Options {
        // None: data_dir() fails with kNoDataDirText.
        std::optional<std::filesystem::path> data_dir;
        // Blocking work runs at once on the caller's thread, so its effects
        // are there when the call returns; otherwise on worker threads.
        bool blocking_inline = true;
    };

    TestApp() : TestApp(Options{}) {}
    explicit TestApp(std::filesystem::path data_dir) : TestApp(Options{.data_dir = std::move(data_dir)}) {}
    explicit TestApp(Options options);

    AppState& state() override { return app_.state(); }
    // The given directory, created when missing; kNoDataDirText without one
    // or while data_dir_ok is false.
    Result<std::filesystem::path> data_dir() override;
    Windows& windows() override { return app_.windows(); }
    Dialogs& dialogs() override { return app_.dialogs(); }
    Done spawn_blocking(std::function<void()> f) override;
    std::optional<WorkerPool::LongHold> hold_worker_for_long() override { return app_.hold_worker_for_long(); }
    void exit(int code) override { app_.exit(code); }

    std::optional<int> exit_code() const { return app_.exit_code(); }
    // How often blocking work was handed over.
    int spawned() const { return spawned_.load(); }

    std::atomic<bool> data_dir_ok{true};
    RecordingWindows windows_;
    ScriptedDialogs dialogs_;

private:
    bool has_data_dir_;
    std::atomic<int> spawned_{0};
    // Last: its workers finish while the windows and dialogs still stand.
    HeadlessApp app_;
};

}  // namespace varn::testing
