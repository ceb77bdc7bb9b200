// The windowless part of start-up and exit, in their fixed order.
#include "app/wiring.hpp"
#include "core/headless_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varn {
namespace {

struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("varn-headless-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Wiring, StartupStepsRunInOrderAndFillTheGrants) {
    TempDir tmp;
    HeadlessApp app(tmp.path, 1);
    std::vector<std::string> order;
    StartupSteps steps;
    steps.load_granted_folders = [&](App&) {
        order.push_back("folders");
        return std::vector<std::string>{"/a", "/b"};
    };
    steps.init_observations = [&](AppState&) { order.push_back("observations"); };
    steps.load_native_task_store = [&](App&) { order.push_back("ledger"); };
    steps.init_shell_sessions = [&](AppState&) { order.push_back("sessions"); };
    steps.end_all_jobs = [&] { order.push_back("end jobs"); };
    steps.stop_all_sessions = [&](AppState&) { order.push_back("stop"); };
    run_startup_steps(steps, app);
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "observations", "ledger", "folders"}));
    auto grants = app.state().granted_folders.lock();
    ASSERT_TRUE(grants.has_value());
    EXPECT_EQ(**grants, (std::vector<std::string>{"/a", "/b"}));
    grants.reset();
    run_exit_steps(steps, app);
    // Every command tree ends first, at once; the sessions' workers then
    // only note that theirs has ended.
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "observations", "ledger", "folders", "end jobs", "stop"}));

    // Nothing installed: nothing runs, nothing fails.
    StartupSteps none;
    run_startup_steps(none, app);
    run_exit_steps(none, app);
}

}  // namespace
}  // namespace varn
