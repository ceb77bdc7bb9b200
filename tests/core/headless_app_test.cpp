// The windowless application handle.
#include "core/headless_app.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace varn {
namespace {

using varn::testing::TempDir;

// The second argument is the worker count, and the data directory sits two levels below the temp
// dir, neither of which exists yet, so data_dir must create every missing level before it returns
// the path.
TEST(HeadlessApp, DataDirWindowsDialogs) {
    TempDir tmp;
    HeadlessApp app(tmp.path() / "nested" / "data", 2);
    auto dir = app.data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_TRUE(std::filesystem::is_directory(*dir));

    // No windows were passed in, so the handle's own Windows answers every call for any label with
    // an error that names that label, and exists is false.
    Windows& w = app.windows();
    EXPECT_FALSE(w.exists("main"));
    EXPECT_EQ(w.show("main").error(), "window `main` does not exist: this run has no windows");
    EXPECT_EQ(w.set_fullscreen("capture", true).error(), "window `capture` does not exist: this run has no windows");
    // is_visible gives an error rather than false, so a caller cannot take a window that does not
    // exist for a hidden one.
    EXPECT_FALSE(w.is_visible("zorlet").has_value());
    EXPECT_EQ(w.emit_all("varn-capture-cancelled", nullptr).error(),
              "no window to send `varn-capture-cancelled` to: this run has no windows");

    // Each default dialog calls its callback at once on this thread with the empty outcome: no
    // path from either chooser and Choice::cancel from the question. The count reaching 3 on the
    // next line shows all three ran before returning.
    int answered = 0;
    app.dialogs().choose_folder("t", "", [&](std::optional<std::string> p) { answered += !p.has_value(); });
    app.dialogs().choose_program("t", [&](std::optional<std::string> p) { answered += !p.has_value(); });
    app.dialogs().ask_yes_no_cancel("t", "m", [&](Dialogs::Choice a) { answered += a == Dialogs::Choice::cancel; });
    EXPECT_EQ(answered, 3);

    // exit only records the code here; there is none before the call and 0 after it.
    EXPECT_FALSE(app.exit_code().has_value());
    app.exit(0);
    EXPECT_EQ(app.exit_code(), 0);
}

TEST(HeadlessApp, DataDirFailureGivesTheOsText) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path());
    // A plain file now stands where a directory of the data path must be made, so creating the
    // data directory below it fails, and the error must carry the system's "(os error N)" text.
    std::ofstream(tmp.path() / "file") << "x";
    HeadlessApp app(tmp.path() / "file" / "data", 1);
    auto dir = app.data_dir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_NE(dir.error().find("(os error "), std::string::npos) << dir.error();
}

// A collection of the state, as a feature holds one.
struct StateProbe : util::Guarded<int> {};

TEST(HeadlessApp, BlockingWorkRunsOnThePoolAndFinishesBeforeTheStateGoes) {
    TempDir tmp;
    std::atomic<bool> saw_state{false};
    std::thread::id worker;
    {
        HeadlessApp app(tmp.path(), 2);
        std::mutex m;
        // The test thread holds m while submitting, so the job blocks on its first line until the
        // unlock. The handle is destroyed right after that, so the job runs while the app is being
        // torn down.
        std::unique_lock hold(m);
        EXPECT_TRUE(app.spawn_blocking([&] {
            std::lock_guard g(m);
            worker = std::this_thread::get_id();
            // feature<StateProbe>() reaches the Guarded state the app keeps for that type; a value
            // from lock() shows the state still existed, so destruction waited for the blocking
            // job first.
            saw_state = app.state().feature<StateProbe>().lock().has_value();
        }));
        hold.unlock();
    }
    EXPECT_TRUE(saw_state.load());
    // A different thread id shows the job ran on a pool worker, not inline.
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(HeadlessApp, TakesTheCallersWindowsAndDialogsAndCanWorkInline) {
    struct OneWindow final : Windows {
        bool exists(const std::string& l) override { return l == "main"; }
        Done show(const std::string&) override { return kOk; }
        Done hide(const std::string&) override { return kOk; }
        Done set_focus(const std::string&) override { return kOk; }
        Done center(const std::string&) override { return kOk; }
        Done unminimize(const std::string&) override { return kOk; }
        Done set_always_on_top(const std::string&, bool) override { return kOk; }
        Done set_fullscreen(const std::string&, bool) override { return kOk; }
        Result<bool> is_focused(const std::string&) override { return true; }
        Result<bool> is_visible(const std::string&) override { return true; }
        Done emit_to(const std::string&, const std::string&, const json::Value&) override { return kOk; }
        Done emit_all(const std::string&, const json::Value&) override { return kOk; }
    } windows;
    struct PickingDialogs final : Dialogs {
        void choose_folder(const std::string&, const std::string&,
                           std::function<void(std::optional<std::string>)> done) override {
            done("/picked");
        }
        void choose_program(const std::string&, std::function<void(std::optional<std::string>)> done) override {
            done("/bin/true");
        }
        void ask_yes_no_cancel(const std::string&, const std::string&, std::function<void(Choice)> done) override {
            done(Choice::yes);
        }
    } dialogs;
    TempDir tmp;
    // blocking_inline makes spawn_blocking run the job on the calling thread, and the two pointers
    // replace the windowless defaults. windows and dialogs are declared before app, so they
    // outlive it.
    HeadlessApp app(tmp.path(), {.blocking_inline = true, .windows = &windows, .dialogs = &dialogs});
    EXPECT_TRUE(app.windows().exists("main"));
    EXPECT_TRUE(app.windows().show("main").has_value());
    std::optional<std::string> picked;
    app.dialogs().choose_folder("t", "", [&](std::optional<std::string> p) { picked = std::move(p); });
    EXPECT_EQ(picked, "/picked");

    // Inline: done on this thread before spawn_blocking returns.
    std::thread::id ran_on;
    EXPECT_TRUE(app.spawn_blocking([&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Inline work holds no worker, so none is kept from it.
    EXPECT_TRUE(app.hold_worker_for_long().has_value());
}

}  // namespace
}  // namespace varn
