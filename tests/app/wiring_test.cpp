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

TEST(Wiring, StartupStepsRunInOrderAndExitEndsEverythingFirst) {
    TempDir tmp;
    HeadlessApp app(tmp.path, 1);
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

}  // namespace
}  // namespace varn
