#pragma once
// Real temporary folders and a windowless application handle whose folder
// picker answers what the test queued.
#include "core/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varn-folders-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Canonical from the start, so expectations need no realpath.
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

// The entries of `dir` whose names begin with `prefix`.
inline std::vector<std::filesystem::path> entries_starting_with(const std::filesystem::path& dir,
                                                                const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}
inline void make_link(const std::string& target, const std::string& link) {
    std::filesystem::create_symlink(target, link);
}

class ScriptedDialogs final : public Dialogs {
public:
    // Each choose_folder call answers the next queued answer at once
    // (nothing queued: cancelled).
    std::deque<std::optional<std::string>> folders;
    void choose_folder(std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> answer;
        if (!folders.empty()) {
            answer = folders.front();
            folders.pop_front();
        }
        done(answer);
    }
    void choose_program(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
    void ask_yes_no_cancel(const std::string&, const std::string&, std::function<void(Answer)> done) override {
        done(Answer::cancel);
    }
};

class NoWindows final : public Windows {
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

private:
    static Done none() { return std::unexpected(std::string("no windows")); }
};

class TestApp final : public App {
public:
    explicit TestApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    AppState& state() override { return state_; }
    Result<std::filesystem::path> data_dir() override { return data_dir_; }
    Windows& windows() override { return windows_; }
    Dialogs& dialogs() override { return dialogs_; }
    void spawn_blocking(std::function<void()> f) override { f(); }
    void exit(int) override {}

    ScriptedDialogs dialogs_;
    std::filesystem::path data_dir_;

private:
    AppState state_;
    NoWindows windows_;
};

}  // namespace varn::testing
