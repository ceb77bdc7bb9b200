// The windowless part of start-up and exit, in their fixed order.
#include "agent_runtime/tool_table.hpp"
#include "app/wiring.hpp"
#include "core/headless_app.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varn {
namespace {

using varn::testing::TempDir;

TEST(Wiring, StartupStepsRunInOrderAndExitEndsEverythingFirst) {
    TempDir tmp;
    HeadlessApp app(tmp.path(), 1);
    std::vector<std::string> order;
    StartupSteps steps;
    for (const char* name : {"sessions", "observations", "ledger", "folders"})
        steps.at_start.push_back([&order, name](App&) { order.push_back(name); });
    steps.end_now.push_back([&] { order.push_back("end jobs"); });
    steps.at_exit.push_back([&](App&) { order.push_back("stop"); });
    run_startup_steps(steps, app);
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "observations", "ledger", "folders"}));
    run_exit_steps(steps, app);
    // Every command tree ends first, at once; the sessions' workers then
    // only note that theirs has ended.
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "observations", "ledger", "folders", "end jobs", "stop"}));

    // Nothing installed: nothing runs, nothing fails.
    StartupSteps none;
    run_startup_steps(none, app);
    run_exit_steps(none, app);
}

// Each feature joins from its wiring file alone: the program's wiring has
// every one of them, their start-up and exit steps, tools and shared objects.
TEST(Wiring, TheProgramHasEveryFeaturesWiring) {
    TempDir tmp;
    HeadlessApp app(tmp.path(), 1);
    Wiring w = wire_features();
    ASSERT_TRUE(w.tools);
    EXPECT_TRUE(w.open_limiter);
    EXPECT_TRUE(w.capture) << "capture";
    EXPECT_TRUE(w.wms) << "wms";
    // The session registry, the observation store, the ledger, the grants,
    // the previews an earlier run left; at exit the sessions and this run's
    // previews.
    EXPECT_EQ(w.steps.at_start.size(), 5u);
    EXPECT_EQ(w.steps.end_now.size(), 1u);
    EXPECT_EQ(w.steps.at_exit.size(), 2u);
    // Every tool, each from its feature's wiring; the device names those it
    // offers to the agent in the order of the wiring.
    std::vector<std::string> tools;
    for (const auto& tool : w.tools->tools())
        if (w.tools->find(tool.name)) tools.push_back(tool.name);
    EXPECT_EQ(tools, (std::vector<std::string>{"shell.run", "shell.session", "app.list", "app.launch", "app.inspect",
                                               "app.act", "fs.list", "fs.read", "fs.write", "file.open",
                                               "screen.capture", "wms.query"}));
    EXPECT_EQ(w.tools->capabilities(),
              (std::vector<std::string>{"app.list", "app.launch", "app.inspect", "app.act", "wms.query"}));
    // The application tools judge every other name of theirs.
    EXPECT_TRUE(w.tools->judge("app.other"));
    EXPECT_FALSE(w.tools->find("app.other"));
}

}  // namespace
}  // namespace varn
