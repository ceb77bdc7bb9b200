// The shell tools' operations as the program wires them.
#include "app/wirings/shell_sessions.hpp"
#include "shell_sessions/agent_tools.hpp"
#include "controlled_process/process_test_support.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ss = varn::shell_sessions;
namespace ar = varn::agent_runtime;
using varn::json::Value;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new varn::test::ContainmentEnvironment);

class ShellToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ar::NativeTask task;
        task.id = "t1";
        task.owner = "alice";
        task.status = ar::TaskStatus::running;
        (*varn::agent_runtime::native_task_store(app.state()).lock())->emplace("t1", task);
        ss::sessions(app.state()) = ss::make_shell_session_registry();
        services = ss::registry_shell_ops(
            [this](varn::AppState& state, const std::string& path) { return guard(state, path); });
    }
    Value parse(const char* text) { return *varn::json::parse(text); }

    varn::test::TempDir dir;
    varn::testing::TestApp app;
    ss::ShellToolOps services;
    // The folder guard the tools and the sessions' workers consult.
    std::function<varn::Result<std::string>(varn::AppState&, const std::string&)> guard =
        [](varn::AppState&, const std::string& path) -> varn::Result<std::string> { return path; };
};

}  // namespace

TEST_F(ShellToolsTest, ShellRunFollowsItsTask) {
    ss::ShellInput input;
    input.program = "/bin/sh";
    input.args = {"-c", "cat; exit 2"};
    input.cwd = dir.str();
    input.stdin_text = "fed";
    auto r = services.run_shell_command(app, input, "t1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output.at("stdout"), "fed");
    EXPECT_EQ(r->exitCode, 2);

    auto gone = services.run_shell_command(app, input, "no-such-task");
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->output.at("stopReason"), "CANCELLED");
    EXPECT_EQ(gone->exitCode, -1);

    input.inputSteps = {{"x", "y"}};
    EXPECT_EQ(services.run_shell_command(app, input, "t1").error(), "stdin 和 inputSteps 不能同时使用");
}

TEST_F(ShellToolsTest, SessionRowReadsTheInputAndTheHooksJudgeTheRecord) {
    ar::ToolTable tools;
    ss::add_shell_tools(tools, services);
    const auto reading = [&](const char* text) {
        return tools.read_input(ar::ToolCall{"t1", "c", "shell.session", parse(text)});
    };
    const auto write = reading(R"({"operation":"write","sessionId":"s","text":"t"})");
    ASSERT_TRUE(write) << write.error();
    EXPECT_TRUE(std::holds_alternative<ss::Write>(ar::input_as<ss::Input>(write)));
    EXPECT_EQ(reading(R"({"operation":"Stop"})").error(),
              "unknown variant `Stop`, expected one of `start`, `read`, `write`, `stop`");
    EXPECT_EQ(reading("null").error(), "invalid type: null, expected internally tagged enum Input");
    const auto record = [&](const char* text) { return *ss::session_input_from_json(parse(text)); };
    EXPECT_EQ(
        services
            .validate_shell_session_call(app.state(), "alice", "t1",
                                         record(R"({"operation":"start","program":"p","cwd":"/w","timeoutMs":5})"))
            .error(),
        ss::kTimeoutRange);
    EXPECT_EQ(services
                  .validate_shell_session_call(app.state(), "alice", "t1",
                                               record(R"({"operation":"read","sessionId":"nope"})"))
                  .error(),
              ss::kNoSuchSession);
}

TEST(ShellSessionSteps, StartUpCreatesTheRegistryAndExitEndsSessions) {
    varn::StartupSteps steps;
    ss::wire_shell_sessions(steps);
    varn::testing::TestApp app;
    ar::NativeTask task;
    task.id = "t";
    task.status = ar::TaskStatus::running;
    (*varn::agent_runtime::native_task_store(app.state()).lock())->emplace("t", task);
    run_startup_steps(steps, app);
    ASSERT_TRUE(ss::sessions(app.state()));
    varn::test::TempDir dir;
    ss::ShellSessionWorkerContext context;
    context.state = &app.state();
    context.task_id = "t";
    context.task_stopped = [&app] { return ar::is_task_stopped(app.state(), "t", "shell.session"); };
    context.cwd = dir.str();
    context.authorize_path = [](varn::AppState&, const std::string& p) -> varn::Result<std::string> { return p; };
    auto started = ss::run_shell_session_operation(*ss::sessions(app.state()), "o", "t", "c",
                                                   ss::Start{"/bin/sleep", {"60"}, dir.str(), 30000}, context);
    ASSERT_TRUE(started) << started.error();
    run_exit_steps(steps, app);
    EXPECT_FALSE(ss::task_has_running_session(*ss::sessions(app.state()), "o", "t"));
}

TEST_F(ShellToolsTest, SessionThroughTheServices) {
    // The guard is looked up at every check, so one replaced later still counts.
    guard = [this](varn::AppState&, const std::string& path) -> varn::Result<std::string> {
        if (path != dir.str()) return std::unexpected(std::string("这个路径没有被 VOZE Rizuzav 授权。"));
        return path;
    };
    const ss::Input start = *ss::session_input_from_json(
        Value{{"operation", "start"}, {"program", "/bin/cat"}, {"cwd", dir.str()}, {"timeoutMs", 30000}});
    auto cwd = services.validate_shell_session_call(app.state(), "alice", "t1", start);
    ASSERT_TRUE(cwd) << cwd.error();
    auto started = services.run_shell_session_operation(app, "alice", "t1", "c1", start, *cwd, services);
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->state.at("sessionId");
    EXPECT_TRUE(services.task_has_running_session(app.state(), "alice", "t1"));
    EXPECT_FALSE(services.task_has_running_session(app.state(), "bob", "t1"));

    const ss::Input stop = *ss::session_input_from_json(Value{{"operation", "stop"}, {"sessionId", id}});
    auto stopped = services.run_shell_session_operation(app, "alice", "t1", "c2", stop, *cwd, services);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->state.at("stopReason"), "CANCELLED");
    EXPECT_EQ(stopped->stop_reason, "CANCELLED");
    EXPECT_FALSE(services.task_has_running_session(app.state(), "alice", "t1"));

    // A session whose folder is no longer granted is refused at its start.
    const ss::Input elsewhere = *ss::session_input_from_json(
        Value{{"operation", "start"}, {"program", "/bin/cat"}, {"cwd", "/"}, {"timeoutMs", 30000}});
    EXPECT_EQ(services.run_shell_session_operation(app, "alice", "t1", "c3", elsewhere, "/", services).error(),
              ss::kTaskStopped);
}
