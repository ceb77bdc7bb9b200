// The shell tools' operations as the program wires them.
#include "app/wirings/shell_sessions.hpp"
#include "agent_runtime/executor.hpp"
#include "controlled_process/texts.hpp"
#include "shell_sessions/agent_tools.hpp"
#include "controlled_process/process_test_support.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace ss = varn::shell_sessions;
namespace ar = varn::agent_runtime;
using varn::json::Value;
using namespace std::chrono_literals;

namespace {

// gtest takes ownership of the environment; the returned pointer is kept only so that the
// registration runs during static initialisation, for every test in this binary.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new varn::test::ContainmentEnvironment);

// Gives each test a running task "t1" owned by alice, a fresh session registry, and the shell
// operations bound to a guard that a test can replace.
class ShellToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ar::NativeTask task;
        task.id = "t1";
        task.owner = "alice";
        task.status = ar::TaskStatus::running;
        (*varn::agent_runtime::native_task_store(app.state()).lock())->emplace("t1", task);
        ss::sessions(app.state()) = ss::make_shell_session_registry();
        // The lambda reaches the member `guard` through this instead of copying it, so a test that
        // reassigns guard after SetUp changes what the operations consult.
        services = ss::registry_shell_ops(
            [this](varn::AppState& state, const std::string& path) { return guard(state, path); });
    }
    // The parse result is dereferenced without a check, so the text must be valid JSON.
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
    // cat copies the stdin text to stdout, and then the shell exits with 2, so one run checks both
    // the fed input and the exit code.
    input.args = {"-c", "cat; exit 2"};
    input.cwd = dir.str();
    input.stdin_text = "fed";
    // Task "t1" exists and is running, so the command runs to completion.
    auto r = services.run_shell_command(app, input, input.cwd, "t1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "fed");
    EXPECT_EQ(r->exit_code, 2);

    // A task id absent from the store counts as stopped: the call still succeeds, and its result
    // reports the CANCELLED stop reason with exit code -1.
    auto gone = services.run_shell_command(app, input, input.cwd, "no-such-task");
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(varn::controlled_process::shell_result_object(*gone).at("stopReason"), "CANCELLED");
    EXPECT_EQ(gone->exit_code, -1);
}

// The limits of a command are its row's reader's: a command past them is
// refused (recorded, as the policy's refusal) before anyone is asked; one
// that is not the tool's record is malformed.
TEST_F(ShellToolsTest, ShellRunRowRefusesCommandsPastTheLimits) {
    ar::ToolTable tools;
    ss::add_shell_tools(tools, services);
    // Only the row's reader is exercised here; nothing is executed.
    const auto reading = [&](const Value& input) {
        return tools.read_input(ar::ToolCall{"t1", "c", "shell.run", input});
    };
    const auto with = [&](Value change) {
        // This base input passes every limit, and `change` overwrites or adds keys, so each case
        // states only what it alters.
        Value input{{"program", "/bin/sh"}, {"args", Value::array({"-c", "true"})}, {"cwd", dir.str()}};
        for (const auto& [key, value] : change.items()) input[key] = value;
        return input;
    };
    // Builds the inputSteps array of {waitFor, send} objects from the given pairs.
    const auto steps = [](std::vector<std::pair<std::string, std::string>> list) {
        Value out = Value::array();
        for (const auto& [wait_for, send] : list) out.push_back(Value{{"waitFor", wait_for}, {"send", send}});
        return out;
    };
    namespace cp = varn::controlled_process;
    // The cases are 17 steps, an empty waitFor, a 4097-byte waitFor, two sends that are each under
    // 65536 bytes but total 65537 (40000 + 25537), a 65537-byte stdin, stdin given together with
    // steps, timeouts of 0 and 120001, an empty program, and a ".CMD" program in capitals.
    const struct {
        Value input;
        std::string_view expected;
    } cases[] = {
        {with({{"inputSteps", steps(std::vector<std::pair<std::string, std::string>>(17, {"x", ""}))}}),
         cp::kStepsInvalid},
        {with({{"inputSteps", steps({{"", "a"}})}}), cp::kStepsInvalid},
        {with({{"inputSteps", steps({{std::string(4097, 'p'), "a"}})}}), cp::kStepsInvalid},
        {with({{"inputSteps", steps({{"a", std::string(40000, 'x')}, {"b", std::string(25537, 'x')}})}}),
         cp::kStepsInvalid},
        {with({{"stdin", std::string(65537, 'x')}}), cp::kStdinTooLong},
        {with({{"inputSteps", steps({{"a", "b"}})}, {"stdin", ""}}), cp::kStdinWithSteps},
        {with({{"timeoutMs", 0}}), cp::kArgsOrTimeoutInvalid},
        {with({{"timeoutMs", 120001}}), cp::kArgsOrTimeoutInvalid},
        {with({{"program", ""}}), cp::kArgsOrTimeoutInvalid},
        {with({{"program", "/x/build.CMD"}}), cp::kBatchRefused},
    };
    // Every case must fail with its own text and be flagged refused, the flag that tells a limit
    // refusal apart from a malformed input.
    for (const auto& c : cases) {
        auto r = reading(c.input);
        ASSERT_FALSE(r) << varn::json::dump(c.input).substr(0, 200);
        EXPECT_EQ(r.error().text, c.expected);
        EXPECT_TRUE(r.error().refused) << c.expected;
    }
    // The upper bounds themselves pass.
    auto bounds = reading(
        with({{"timeoutMs", 120000}, {"inputSteps", steps({{std::string(4096, 'p'), std::string(65536, 'x')}})}}));
    // A 120000 ms timeout, a 4096-byte waitFor and a 65536-byte send are all accepted, so the
    // refused values 120001, 4097 and 65537 each sit one past an accepted bound.
    ASSERT_TRUE(bounds) << bounds.error().text;
    // The reading holds the typed ShellInput, and timeoutMs comes through as the unsigned 120000.
    EXPECT_EQ(ar::input_as<ss::ShellInput>(bounds).timeoutMs, 120000u);
    // Not the tool's record: a malformed call, as before.
    auto malformed = reading(with({{"timeoutMs", 5000.0}}));
    // A floating 5000.0 does not read as the tool's record, so the reading fails without the
    // refused flag and is handled as a malformed call.
    ASSERT_FALSE(malformed);
    EXPECT_FALSE(malformed.error().refused);
}

// A session's Start is held to the limits of its command by the row's reader
// the same way: past them it is refused before anyone is asked. Its time
// limit stays the policy's, with its own text; the other operations and an
// input that is not the tool's record read as before.
TEST_F(ShellToolsTest, ShellSessionRowRefusesStartsPastTheLimits) {
    ar::ToolTable tools;
    ss::add_shell_tools(tools, services);
    const auto reading = [&](const Value& input) {
        return tools.read_input(ar::ToolCall{"t1", "c", "shell.session", input});
    };
    const auto start = [&](Value change) {
        // This base start record reads cleanly, and each case overrides or adds keys on it.
        Value input{{"operation", "start"}, {"program", "/bin/sh"}, {"cwd", dir.str()}, {"timeoutMs", 5000}};
        for (const auto& [key, value] : change.items()) input[key] = value;
        return input;
    };
    // Builds `count` arguments of `bytes` letters each, to reach the limits on argument count and
    // argument length.
    const auto args = [](std::size_t count, std::size_t bytes) {
        Value out = Value::array();
        for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(bytes, 'a'));
        return out;
    };
    // The cases are an empty program, a 501-byte program, 81 arguments, a 16001-byte argument, and
    // the batch programs ".cmd", ".BAT" and ".Cmd"; the last is given as a positional array, which
    // the reader still treats as a start and refuses the same way.
    const struct {
        Value input;
        std::string_view expected;
    } cases[] = {
        {start({{"program", ""}}), ss::kStartArgsInvalid},
        {start({{"program", std::string(501, 'p')}}), ss::kStartArgsInvalid},
        {start({{"args", args(81, 1)}}), ss::kStartArgsInvalid},
        {start({{"args", args(1, 16001)}}), ss::kStartArgsInvalid},
        {start({{"program", "/x/run.cmd"}}), ss::kBatchRefused},
        {start({{"program", "/x/RUN.BAT"}}), ss::kBatchRefused},
        {Value::array({"start", "/x/go.Cmd", Value::array(), dir.str(), 5000}), ss::kBatchRefused},
    };
    for (const auto& c : cases) {
        auto r = reading(c.input);
        ASSERT_FALSE(r) << varn::json::dump(c.input).substr(0, 200);
        EXPECT_EQ(r.error().text, c.expected);
        EXPECT_TRUE(r.error().refused) << c.expected;
    }
    // The upper bounds themselves pass, and so does a time limit only the
    // policy refuses.
    for (const Value& input : {start({{"program", "/bin/" + std::string(495, 'p')}, {"args", args(80, 16000)}}),
                               start({{"timeoutMs", 0}})}) {
        // "/bin/" plus 495 letters is exactly 500 bytes, and 80 arguments of 16000 bytes sit on
        // the bounds, so this input passes; a timeoutMs of 0 also gets past the reader, because
        // only the policy checks the time limit.
        auto r = reading(input);
        ASSERT_TRUE(r) << r.error().text;
        // Either passing input reads as the Start alternative of the session's Input variant.
        EXPECT_TRUE(std::holds_alternative<ss::Start>(ar::input_as<ss::Input>(r)));
    }
    // A write whose text looks like a batch program is not refused, because the batch check
    // applies to the program of a start.
    auto write = reading(Value{{"operation", "write"}, {"sessionId", "s"}, {"text", "/x/run.cmd"}});
    ASSERT_TRUE(write) << write.error().text;
    // Not the tool's record: refused by the row's rule for such inputs.
    auto unreadable = reading(start({{"program", 5}}));
    // A numeric program cannot be read as the record, so the failure carries no refused flag.
    ASSERT_FALSE(unreadable);
    EXPECT_FALSE(unreadable.error().refused);
}

// A link in the sent working folder is swapped to lead outside the grant
// right after the folder was checked (by the guard itself, at the moment a
// race would need): the command and the session still run in the folder
// that was checked, and the result's path is the cwd as sent.
TEST_F(ShellToolsTest, CommandsRunInTheFolderThatWasCheckedNotWhereItsLinkLeadsNow) {
    namespace fs = std::filesystem;
    // granted/real is the real folder, granted/work is a link to it, and outside is a sibling of
    // granted that the link will be switched to.
    const fs::path granted = dir.path() / "granted", real = granted / "real", outside = dir.path() / "outside",
                   link = granted / "work";
    fs::create_directories(real);
    fs::create_directories(outside);
    fs::create_directory_symlink(real, link);
    // The trailing slash keeps a sibling whose name merely begins with "granted" from passing the
    // prefix test.
    const std::string inside = fs::canonical(granted).string() + "/";
    // This guard resolves the path and refuses anything outside granted; after a successful check
    // it points the link at outside and returns the resolved path. The test therefore passes only
    // if the command runs in the returned path rather than wherever the link now leads.
    guard = [&](varn::AppState&, const std::string& path) -> varn::Result<std::string> {
        std::error_code ec;
        const fs::path canonical = fs::canonical(path, ec);
        // rfind(inside, 0) == 0 is the prefix test, and a path that cannot be resolved is refused
        // as well.
        if (ec || (canonical.string() + "/").rfind(inside, 0) != 0)
            return std::unexpected(std::string("这个路径没有被 VOZE Rizuzav 授权。"));
        // Swapping the link here puts the change between the check and the use of the folder.
        fs::remove(link);
        fs::create_directory_symlink(outside, link);
        return canonical.string();
    };
    ar::ToolTable tools;
    ss::add_shell_tools(tools, services);
    // Reads the input through the table and executes the call as alice within task t1, so the
    // row's reader, the guard and the run are all exercised together.
    const auto execute = [&](const char* call_id, const char* name, Value input) {
        const ar::ToolCall call{"t1", call_id, name, std::move(input)};
        const ar::ToolReading reading = tools.read_input(call);
        return ar::execute_native_tool(ar::ToolJob{&app, call, "alice", true, reading}, tools);
    };
    // Points the link back at real, so the session starts from the same layout as the command did.
    const auto reset_link = [&] {
        fs::remove(link);
        fs::create_directory_symlink(real, link);
    };

    // "pwd -P" prints the physical folder, so stdout shows where the shell actually started, and
    // "touch ran" leaves a mark there.
    auto run = execute(
        "c1", "shell.run",
        Value{{"program", "/bin/sh"}, {"args", Value::array({"-c", "touch ran; pwd -P"})}, {"cwd", link.string()}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success) << varn::json::dump(run->output.value());
    EXPECT_EQ(run->output.value().at("stdout"), fs::canonical(real).string() + "\n");
    EXPECT_TRUE(fs::exists(real / "ran"));
    EXPECT_FALSE(fs::exists(outside / "ran")) << "the command ran where the swapped link led";
    // The result's path is still the link as it was sent, not the resolved folder.
    EXPECT_EQ(run->path, link.string());

    reset_link();
    // The session runs on its own worker, so the test waits for the mark file instead of reading
    // any output.
    auto started = execute("c2", "shell.session",
                           Value{{"operation", "start"},
                                 {"program", "/bin/sh"},
                                 {"args", Value::array({"-c", "touch began"})},
                                 {"cwd", link.string()},
                                 {"timeoutMs", 30000}});
    ASSERT_TRUE(started) << started.error();
    // The wait watches both folders, so a run in the wrong folder shows up as a failed expectation
    // rather than a timeout.
    ASSERT_TRUE(varn::test::wait_for([&] { return fs::exists(real / "began") || fs::exists(outside / "began"); }, 20s))
        << "the session's command never ran";
    EXPECT_TRUE(fs::exists(real / "began"));
    EXPECT_FALSE(fs::exists(outside / "began")) << "the session ran where the swapped link led";
    // Its worker asks the guard while it runs: it ends before the guard does.
    EXPECT_TRUE(
        varn::test::wait_for([&] { return !services.task_has_running_session(app.state(), "alice", "t1"); }, 20s))
        << "the session never ended";
}

TEST_F(ShellToolsTest, SessionRowReadsTheInputAndTheHooksJudgeTheRecord) {
    ar::ToolTable tools;
    ss::add_shell_tools(tools, services);
    // Wraps parsed text as a shell.session call for the row's reader.
    const auto reading = [&](const char* text) {
        return tools.read_input(ar::ToolCall{"t1", "c", "shell.session", parse(text)});
    };
    const auto write = reading(R"({"operation":"write","sessionId":"s","text":"t"})");
    ASSERT_TRUE(write) << write.error().text;
    EXPECT_TRUE(std::holds_alternative<ss::Write>(ar::input_as<ss::Input>(write)));
    // The operation tag is case-sensitive: "Stop" matches none of the four variants, and the
    // reader's error lists them.
    EXPECT_EQ(reading(R"({"operation":"Stop"})").error().text,
              "unknown variant `Stop`, expected one of `start`, `read`, `write`, `stop`");
    // A null input is refused with a type error before any variant is looked at.
    EXPECT_EQ(reading("null").error().text, "invalid type: null, expected internally tagged enum Input");
    // Builds the typed record directly, without the row's reader, so the validation hook receives
    // it exactly as given.
    const auto record = [&](const char* text) { return *ss::session_input_from_json(parse(text)); };
    // A start with timeoutMs 5 reads fine but is refused by the validation hook with the
    // time-range text.
    EXPECT_EQ(
        services
            .validate_shell_session_call(app.state(), "alice", "t1",
                                         record(R"({"operation":"start","program":"p","cwd":"/w","timeoutMs":5})"))
            .error(),
        ss::kTimeoutRange);
    // Session "nope" was never started, so reading from it fails validation with the
    // no-such-session text.
    EXPECT_EQ(services
                  .validate_shell_session_call(app.state(), "alice", "t1",
                                               record(R"({"operation":"read","sessionId":"nope"})"))
                  .error(),
              ss::kNoSuchSession);
}

// Without the fixture, the feature's own start-up step has to create the registry, and its exit
// steps have to end the live sessions.
TEST(ShellSessionSteps, StartUpCreatesTheRegistryAndExitEndsSessions) {
    varn::StartupSteps steps;
    ss::wire_shell_sessions(steps);
    varn::testing::TestApp app;
    ar::NativeTask task;
    task.id = "t";
    // The task only needs to be running for the worker's stop check; it has no owner, and the
    // session is started under owner "o".
    task.status = ar::TaskStatus::running;
    (*varn::agent_runtime::native_task_store(app.state()).lock())->emplace("t", task);
    run_startup_steps(steps, app);
    ASSERT_TRUE(ss::sessions(app.state()));
    varn::test::TempDir dir;
    ss::ShellSessionWorkerContext context;
    context.state = &app.state();
    context.task_id = "t";
    // The worker calls this to learn whether its task has stopped.
    context.task_stopped = [&app] { return ar::is_task_stopped(app.state(), "t", "shell.session"); };
    context.cwd = dir.str();
    // Passes every path through unchanged, so the folder check plays no part in this test.
    context.authorize_path = [](varn::AppState&, const std::string& p) -> varn::Result<std::string> { return p; };
    // sleep 60 keeps the session alive well past this point, within its 30000 ms limit, so only
    // the exit steps can end it.
    auto started = ss::run_shell_session_operation(*ss::sessions(app.state()), "o", "t", "c",
                                                   ss::Start{"/bin/sleep", {"60"}, dir.str(), 30000}, context);
    ASSERT_TRUE(started) << started.error();
    // The exit steps end the running session, so none is left for owner "o" and task "t".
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
    // The validation hook returns the checked working folder, which is passed on to the run.
    auto cwd = services.validate_shell_session_call(app.state(), "alice", "t1", start);
    ASSERT_TRUE(cwd) << cwd.error();
    // The start answers with the session's state, whose sessionId is used below to stop it.
    auto started = services.run_shell_session_operation(app, "alice", "t1", "c1", start, *cwd, services);
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->state.at("sessionId");
    EXPECT_TRUE(services.task_has_running_session(app.state(), "alice", "t1"));
    // Running sessions are matched by owner as well as by task, so bob has none in t1.
    EXPECT_FALSE(services.task_has_running_session(app.state(), "bob", "t1"));

    const ss::Input stop = *ss::session_input_from_json(Value{{"operation", "stop"}, {"sessionId", id}});
    // The stop reports CANCELLED both in the state object and in the typed stop reason, and
    // afterwards the session no longer counts as running.
    auto stopped = services.run_shell_session_operation(app, "alice", "t1", "c2", stop, *cwd, services);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->state.at("stopReason"), "CANCELLED");
    EXPECT_EQ(stopped->stop_reason, varn::controlled_process::StopReason::cancelled);
    EXPECT_FALSE(services.task_has_running_session(app.state(), "alice", "t1"));

    // A session whose folder is no longer granted is refused at its start.
    const ss::Input elsewhere = *ss::session_input_from_json(
        Value{{"operation", "start"}, {"program", "/bin/cat"}, {"cwd", "/"}, {"timeoutMs", 30000}});
    // The cwd "/" fails the guard set above, and the call is expected to end with the task-stopped
    // text rather than the guard's text.
    EXPECT_EQ(services.run_shell_session_operation(app, "alice", "t1", "c3", elsewhere, "/", services).error(),
              ss::kTaskStopped);
}
