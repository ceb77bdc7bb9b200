/*
 * Checks that install_application_tools and install_applications put working application tools, a
 * startup step and page commands in place. The filled tool services are called on a test app for
 * policy, act validation and the app.list tool. A run of that tool is refused until the task map
 * holds a running task for the call's taskId. After the single startup step runs on a fresh app,
 * observation_store returns the same object on every call. The grant commands are looked up by
 * name from page_commands(Wiring{}) and called directly.
 */
#include "app/install/applications.hpp"
#include "app/wiring.hpp"
#include "applications/observation_store.hpp"
#include "applications/test_app.hpp"
#include "applications/texts.hpp"

#include <gtest/gtest.h>

namespace varn::applications {
namespace {

TEST(InstallApplications, ToolsAndCommandsAreTheRealOnes) {
    testing::TempDir data;
    testing::TestApp app(data.path());
    agent_runtime::ToolServices services;
    install_application_tools(services);

    // app.list with an empty object is allowed, while a tool name that is not installed gives
    // kAppToolInputInvalid.
    EXPECT_EQ(services.app_tool_policy(app, "alice", "t1", "app.list", json::Value::object()), "allow");
    EXPECT_EQ(services.app_tool_policy(app, "alice", "t1", "app.other", json::Value::object()), kAppToolInputInvalid);
    // An act on something never observed is refused with kObserveFirst.
    agent_runtime::ActInput act{"a", "missing", 0, "invoke", std::nullopt};
    EXPECT_EQ(services.validate_app_act(app, "alice", "t1", act).error(), kObserveFirst);

    // The stop test is the task map's: a task it does not know has stopped.
    agent_runtime::ToolCall call;
    call.taskId = "not-in-the-map";
    call.callId = "c1";
    call.name = "app.list";
    call.input = json::Value::object();
    EXPECT_EQ(services.tools.at(call.name).run(app, "alice", call).error(), kTaskStopped);
    {
        // The block scope releases the task map lock before the tool is run again below.
        auto tasks = agent_runtime::task_map(app.state()).lock();
        agent_runtime::NativeTask task;
        task.id = "running";
        task.owner = "alice";
        task.status = "running";
        (**tasks)["running"] = task;
    }
    call.taskId = "running";
    auto listed = services.tools.at(call.name).run(app, "alice", call);
    ASSERT_TRUE(listed) << listed.error();
    // Nothing is recorded for this app yet, so the result is an empty applications array.
    EXPECT_EQ(*listed, (json::Value{{"applications", json::Value::array()}}));

    const OperationTable operations = page_commands(Wiring{});
    StartupSteps steps;
    install_applications(steps);
    testing::TempDir fresh_data;
    testing::TestApp fresh(fresh_data.path());
    // install_applications adds exactly one step to at_start.
    ASSERT_EQ(steps.at_start.size(), 1u);
    run_startup_steps(steps, fresh);
    // One store for the state, whoever asks first.
    EXPECT_EQ(&observation_store(fresh.state()), &observation_store(fresh.state()));
    using Grants = Result<json::Value>(std::string, WindowLabel, App&);
    const auto& list_app_grants = operations.operation<Grants>("list_app_grants");
    const auto& choose_application = operations.operation<Grants>("choose_application");
    const auto& revoke_application =
        operations.operation<Done(std::string, std::string, WindowLabel, App&, AppState&)>("revoke_application");
    // Called from the zorlet window, list_app_grants fails with kGrantsMainWindowOnly.
    EXPECT_EQ(list_app_grants("alice", "zorlet", app).error(), kGrantsMainWindowOnly);
    // Revoking an id that was never granted still succeeds.
    EXPECT_TRUE(revoke_application("alice", "id", "main", app, app.state()));
    // With the test app's dialogs, choosing gives a success that holds null, not an error.
    auto cancelled = choose_application("alice", "main", app);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
}

}  // namespace
}  // namespace varn::applications
