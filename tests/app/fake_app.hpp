/*
 * Stands in for the window system and the application in tests. FakeWindows keeps a map of
 * labelled windows with visibility and focus flags, and adds one text line to log for each
 * operation or emitted event. FakeApp hands out that FakeWindows along with its own state, data
 * directory and dialogs. An operation is logged before its window is looked up, so an attempt on a
 * missing or failing window still shows in log, while queries leave no entry. Failures are
 * switched on per window, blocking work runs inline, and exit only records its code.
 */
#pragma once
// An application handle over recorded window operations, for the shell's
// decisions (shortcuts, close requests, the wake watcher, window commands).
#include "core/app.hpp"
#include "core/headless_app.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varn::testing {

class FakeWindows final : public Windows {
public:
    // Per-window flags, all false at first, so a window added with windows[label] is hidden,
    // unfocused, and answers every call.
    struct State {
        bool visible = false;
        bool focused = false;
        // Makes is_focused and is_visible return "query failed"; operations are unaffected.
        bool fail_queries = false;
        // Makes every operation on this window return "operation failed" after it has been logged,
        // leaving the flags unchanged.
        bool fail_ops = false;
    };
    // exists is true for any label present, including one only touched with operator[].
    std::map<std::string, State> windows;
    std::vector<std::string> log;  // "show main", "emit zorlet varn-global-capture-request", ...

    bool exists(const std::string& l) override { return windows.count(l) > 0; }
    Done show(const std::string& l) override { return op("show", l, [](State& s) { s.visible = true; }); }
    Done hide(const std::string& l) override { return op("hide", l, [](State& s) { s.visible = false; }); }
    Done set_focus(const std::string& l) override { return op("focus", l, [](State& s) { s.focused = true; }); }
    Done center(const std::string& l) override { return op("center", l, [](State&) {}); }
    Done unminimize(const std::string& l) override { return op("unminimize", l, [](State&) {}); }
    // The bool is not recorded, so setting or clearing always-on-top both log as "top <label>".
    Done set_always_on_top(const std::string& l, bool) override { return op("top", l, [](State&) {}); }
    Done set_fullscreen(const std::string& l, bool) override { return op("fullscreen", l, [](State&) {}); }
    Result<bool> is_focused(const std::string& l) override { return query(l, &State::focused); }
    Result<bool> is_visible(const std::string& l) override { return query(l, &State::visible); }
    // Logged and successful whether or not the window exists; the payload is not recorded.
    Done emit_to(const std::string& l, const std::string& e, const json::Value&) override {
        log.push_back("emit " + l + " " + e);
        return kOk;
    }
    Done emit_all(const std::string& e, const json::Value&) override {
        log.push_back("emit * " + e);
        return kOk;
    }

private:
    // Logs "<name> <label>" first, then fails with "window not found: <label>" or "operation
    // failed", and only then applies f. For example, show on an absent "x" logs "show x" and
    // returns "window not found: x".
    Done op(const std::string& name, const std::string& l, const std::function<void(State&)>& f) {
        log.push_back(name + " " + l);
        auto it = windows.find(l);
        if (it == windows.end()) return std::unexpected("window not found: " + l);
        if (it->second.fail_ops) return std::unexpected(std::string("operation failed"));
        f(it->second);
        return kOk;
    }
    // The member pointer picks which flag is read, so one body serves both queries.
    Result<bool> query(const std::string& l, bool State::*field) {
        auto it = windows.find(l);
        if (it == windows.end()) return std::unexpected("window not found: " + l);
        if (it->second.fail_queries) return std::unexpected(std::string("query failed"));
        return it->second.*field;
    }
};

class FakeApp final : public App {
public:
    // The default empty path makes data_dir fail with "no data directory".
    explicit FakeApp(std::filesystem::path dir = {}) : dir_(std::move(dir)) {}
    AppState& state() override { return state_; }
    Result<std::filesystem::path> data_dir() override {
        if (dir_.empty()) return std::unexpected(std::string("no data directory"));
        return dir_;
    }
    Windows& windows() override { return windows_; }
    Dialogs& dialogs() override { return dialogs_; }
    // Blocking work runs at once, so its effects are visible when the caller returns.
    void spawn_blocking(std::function<void()> f) override {
        // Counts calls, so tests can see how many jobs went through here.
        ++spawned;
        f();
    }
    // Only records the code; nothing stops.
    void exit(int code) override { exit_code = code; }

    FakeWindows windows_;
    int spawned = 0;
    // Empty until exit is called, which tells a test that no exit happened.
    std::optional<int> exit_code;

private:
    std::filesystem::path dir_;
    AppState state_;
    CancellingDialogs dialogs_;
};

}  // namespace varn::testing
