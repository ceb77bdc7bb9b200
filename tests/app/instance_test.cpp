// Single instance on real files: the flock'ed lock file and the FIFO wake
// channel, in a temporary data directory and runtime directory.
#include "app/instance.hpp"
#include "platform/linux/instance/single_instance.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varn {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
protected:
    testing::TempDir tmp{"varn-instance"};
    const fs::path root = tmp.path();
    std::string saved_runtime;

    void SetUp() override {
        fs::create_directories(root / "run");
        if (const char* r = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = r;
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    }
    void TearDown() override {
        if (saved_runtime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    }
    static std::shared_ptr<InstanceGuard> acquired(const Result<InstanceOutcome>& r) {
        if (!r) {
            ADD_FAILURE() << r.error();
            return nullptr;
        }
        auto* g = std::get_if<std::shared_ptr<InstanceGuard>>(&*r);
        return g ? *g : nullptr;
    }
    static bool already_running(const Result<InstanceOutcome>& r) {
        return r && std::holds_alternative<AlreadyRunning>(*r);
    }
};

TEST_F(InstanceTest, SecondAcquireWakesTheFirstOnce) {
    auto dir = root / "data" / "app.varn.desktop";
    auto first = acquired(acquire_single_instance(dir));
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(dir / "desktop-instance.lock"));
    // Three later starts between two looks of the watcher: one wake-up.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(already_running(acquire_single_instance(dir)));
    EXPECT_TRUE(first->wake_event->take());
    EXPECT_FALSE(first->wake_event->take());
    // The lock goes with the guard.
    first.reset();
    EXPECT_TRUE(acquired(acquire_single_instance(dir)));
}

TEST_F(InstanceTest, StaleLockFileIsTaken) {
    auto dir = root / "data";
    fs::create_directories(dir);
    { std::ofstream(dir / "desktop-instance.lock") << "left by a crash"; }
    auto guard = acquired(acquire_single_instance(dir));
    ASSERT_TRUE(guard);
    // Never truncated.
    EXPECT_EQ(testing::read_file(dir / "desktop-instance.lock"), "left by a crash");
}

TEST_F(InstanceTest, ChildDoesNotKeepTheLock) {
    auto dir = root / "data";
    auto guard = acquired(acquire_single_instance(dir));
    ASSERT_TRUE(guard);
    // posix_spawn returns once the child's exec has replaced its memory, but
    // the kernel closes the close-on-exec descriptors a moment later; a
    // loaded machine can stretch that moment. So the child first says that
    // its own code runs (every close-on-exec descriptor is gone by then),
    // then stays alive holding whatever it did inherit.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    pid_t child = -1;
    const char* argv[] = {"/bin/sh", "-c", "echo up; exec sleep 30", nullptr};
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    ASSERT_EQ(spawned, 0);
    char line[3] = {};
    ssize_t got = read(ready[0], line, sizeof line);
    close(ready[0]);
    guard.reset();  // we "crash": only the child could still hold it
    auto again = acquire_single_instance(dir);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(got, 3) << "the child did not start";
    EXPECT_TRUE(acquired(again));
}

TEST_F(InstanceTest, WakeNameFollowsLinks) {
    auto real = root / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, root / "link");
    auto guard = acquired(acquire_single_instance(root / "link"));
    ASSERT_TRUE(guard);
    // Through the link or directly: the same lock and the same channel.
    EXPECT_TRUE(already_running(acquire_single_instance(real)));
    EXPECT_TRUE(guard->wake_event->take());
    auto name = wake_event_name(fs::canonical(real).string());
    EXPECT_EQ(name, "VARN.Desktop.Wake." + util::sha256_hex(fs::canonical(real).string()));
    EXPECT_TRUE(fs::is_fifo(root / "run" / name));
}

TEST_F(InstanceTest, ChannelThatIsNotOurFifoIsRefused) {
    auto dir = root / "data";
    fs::create_directories(dir);
    auto name = wake_event_name(fs::canonical(dir).string());
    { std::ofstream(root / "run" / name) << "plain file"; }
    EXPECT_FALSE(acquire_single_instance(dir));
}

TEST_F(InstanceTest, DirectoryThatCannotBeMadeIsAnError) {
    { std::ofstream(root / "file") << "x"; }
    auto r = acquire_single_instance(root / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
}

struct CountingWake final : WakeSource {
    int pending = 0;
    bool take() override {
        bool any = pending > 0;
        pending = 0;
        return any;
    }
};

TEST(ActivationWatcher, WakeBeforeMainStaysPending) {
    testing::TestApp app;
    CountingWake wake;
    wake.pending = 2;
    EXPECT_FALSE(activation_watcher_tick(app.windows(), wake));
    EXPECT_EQ(wake.pending, 2);
    app.windows_.windows["main"];
    EXPECT_TRUE(activation_watcher_tick(app.windows(), wake));
    EXPECT_EQ(app.windows_.log, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    EXPECT_FALSE(activation_watcher_tick(app.windows(), wake));
    // Failing operations are ignored; all three are still sent.
    app.windows_.log.clear();
    app.windows_.windows["main"].fail_ops = true;
    wake.pending = 1;
    EXPECT_TRUE(activation_watcher_tick(app.windows(), wake));
    EXPECT_EQ(app.windows_.log.size(), 3u);
}

}  // namespace
}  // namespace varn
