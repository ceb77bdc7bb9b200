#pragma once
// An application handle for the application tests: a temporary data
// directory, no windows, and dialogs that answer from a script and count
// how often they were shown.
#include "core/app.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace varn::applications::testing {

class ScriptedDialogs final : public Dialogs {
public:
    std::deque<std::optional<std::string>> programs;
    std::deque<Answer> answers;
    int program_dialogs = 0;
    int confirm_dialogs = 0;
    std::string last_title;
    std::string last_message;

    void choose_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
    void choose_program(std::function<void(std::optional<std::string>)> done) override {
        ++program_dialogs;
        std::optional<std::string> answer;
        if (!programs.empty()) {
            answer = programs.front();
            programs.pop_front();
        }
        // Answer from another thread, as the main loop would.
        std::thread([done, answer] { done(answer); }).detach();
    }
    void ask_yes_no_cancel(const std::string& title, const std::string& message,
                           std::function<void(Answer)> done) override {
        ++confirm_dialogs;
        last_title = title;
        last_message = message;
        Answer answer = Answer::cancel;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        std::thread([done, answer] { done(answer); }).detach();
    }
};

class NoWindows final : public Windows {
public:
    bool exists(const std::string&) override { return false; }
    Done show(const std::string&) override { return kOk; }
    Done hide(const std::string&) override { return kOk; }
    Done set_focus(const std::string&) override { return kOk; }
    Done center(const std::string&) override { return kOk; }
    Done unminimize(const std::string&) override { return kOk; }
    Done set_always_on_top(const std::string&, bool) override { return kOk; }
    Done set_fullscreen(const std::string&, bool) override { return kOk; }
    Result<bool> is_focused(const std::string&) override { return false; }
    Result<bool> is_visible(const std::string&) override { return false; }
    Done emit_to(const std::string&, const std::string&, const json::Value&) override { return kOk; }
    Done emit_all(const std::string&, const json::Value&) override { return kOk; }
};

class TestApp final : public App {
public:
    explicit TestApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
    AppState& state() override { return state_; }
    Result<std::filesystem::path> data_dir() override { return dir_; }
    Windows& windows() override { return windows_; }
    Dialogs& dialogs() override { return dialogs_; }
    void spawn_blocking(std::function<void()> f) override { f(); }
    void exit(int) override {}

    ScriptedDialogs dialogs_;

private:
    std::filesystem::path dir_;
    AppState state_;
    NoWindows windows_;
};

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("varn-apps-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A copy of an existing executable under a new name.
inline std::filesystem::path copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

}  // namespace varn::applications::testing
