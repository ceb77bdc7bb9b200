/*
 * Checks that the application feature's wiring hands out its real pieces: the policy and run hooks
 * of the tool operations, the tool table rows, the act validation, the start-up step that creates
 * the observation store, and the page commands for grants. The run hook consults the native task
 * store, so a task id missing from it counts as stopped until a running task is put there under
 * the store's lock. A second, fresh TestApp keeps the start-up step apart from the state the first
 * app already used.
 */
#include "app/wirings/applications.hpp"
#include "agent_runtime/policy.hpp"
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
    const AppToolOps services = application_ops();
    agent_runtime::ToolTable tools;
    add_application_tools(tools, application_ops());

    EXPECT_EQ(varn::testing::verdict_text(services.policy(app, "alice", "t1", AppTool::list, AppToolInput{}, nullptr)),
              "allow");
    // "app.other" is not a listed tool, yet the table still judges it, and an empty object is not
    // valid input for it, so the verdict is the invalid-input text.
    const agent_runtime::ToolCall other{"t1", "c1", "app.other", json::Value::object()};
    EXPECT_EQ(varn::testing::verdict_text(
                  agent_runtime::evaluate_tool_policy(other, tools.read_input(other), app, "alice", tools)),
              kAppToolInputInvalid);
    applications::ActInput act{"a", "missing", 0, "invoke", std::nullopt};
    // No observation was made for "missing", so acting on it is refused until the app is observed
    // first.
    EXPECT_EQ(validate_app_act(observation_store(app.state()), "alice", "t1", act).error(), kObserveFirst);

    // The stop test is the task map's: a task it does not know has stopped.
    agent_runtime::ToolCall call;
    call.taskId = "not-in-the-map";
    call.callId = "c1";
    call.name = "app.list";
    call.input = json::Value::object();
    // This taskId is not in the task store, so the run hook answers that the task has stopped
    // instead of listing anything.
    EXPECT_EQ(services.run(app, "alice", call, AppTool::list, AppToolInput{}, nullptr).error(), kTaskStopped);
    {
        // The task is inserted inside this block so that the lock is released before services.run
        // reads the store again.
        auto tasks = agent_runtime::native_task_store(app.state()).lock();
        agent_runtime::NativeTask task;
        task.id = "running";
        task.owner = "alice";
        task.status = agent_runtime::TaskStatus::running;
        (**tasks)["running"] = task;
    }
    call.taskId = "running";
    auto listed = services.run(app, "alice", call, AppTool::list, AppToolInput{}, nullptr);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (json::Value{{"applications", json::Value::array()}}));

    const OperationTable operations = page_commands(Wiring{});
    StartupSteps steps;
    wire_applications(steps);
    testing::TempDir fresh_data;
    testing::TestApp fresh(fresh_data.path());
    ASSERT_EQ(steps.at_start.size(), 1u);
    run_startup_steps(steps, fresh);
    // One store for the state, whoever asks first.
    EXPECT_EQ(&observation_store(fresh.state()), &observation_store(fresh.state()));
    using Grants = Result<json::Value>(std::string, WindowLabel, App&);
    const auto& list_app_grants = operations.operation<Grants>("list_app_grants");
    const auto& choose_application = operations.operation<Grants>("choose_application");
    const auto& revoke_application =
        operations.operation<Done(std::string, std::string, WindowLabel, App&, AppState&)>("revoke_application");
    // "zorlet" is not the main window's label, so listing the grants is refused.
    EXPECT_EQ(list_app_grants("alice", "zorlet", app).error(), kGrantsMainWindowOnly);
    EXPECT_TRUE(revoke_application("alice", "id", "main", app, app.state()));
    // Choosing succeeds with a null value, which the test reads as a cancelled choice.
    auto cancelled = choose_application("alice", "main", app);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
}

}  // namespace
}  // namespace varn::applications
