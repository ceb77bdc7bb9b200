// Calls a page makes that the program answers long after their message:
// approved commands that run on past the page's quiet spells, and many
// commands that all run out their time-outs at once. The program lives
// through them and every answer reaches the page and the ledger.
//
// WebKit turns a page's message into a script value in a JavaScript context
// of its own in this process, which it lets go once no message has come for
// about ten seconds (WebKitGTK 2.50; the next message makes a new one). A
// call answered after such a spell, with another message in between, is
// answered while a second context lives: the program must then hold nothing
// of the first.
#include "e2e/client_fixture.hpp"

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
const char* const kOwner = "held-owner";

// Longer than WebKit keeps its context for a page's messages after the last
// one (ten seconds), with room for a loaded machine.
constexpr auto kQuietSpell = 25s;

// What the page reports of a tool result: the fields the tests check, and
// the lengths of the outputs (a large one is not sent back whole).
constexpr const char* kSummary = R"(
  const summary = r => ({
    success: r.success, code: r.error ? r.error.code : null, exitCode: r.exitCode,
    stopReason: r.output ? r.output.stopReason : null,
    stdout: r.output && r.output.stdout.length < 100 ? r.output.stdout : null,
    stdoutLength: r.output ? r.output.stdout.length : -1, stderrLength: r.output ? r.output.stderr.length : -1,
    onlyOnes: r.output ? /^\x01*$/.test(r.output.stdout + r.output.stderr) : false});
)";

class HeldCallsE2E : public ClientFixture {
protected:
    HeldCallsE2E() : ClientFixture("held", kStepTimeout) {}

    fs::path granted;

    void SetUp() override { granted = set_up_with_granted_folder(); }

    static Value shell_run(const std::string& task, const std::string& script, int timeout_ms, const fs::path& cwd) {
        return Value{{"taskId", task},
                     {"callId", "c-" + task},
                     {"name", "shell.run"},
                     {"input",
                      {{"program", "/bin/sh"},
                       {"args", Value::array({"-c", script})},
                       {"cwd", cwd.string()},
                       {"timeoutMs", timeout_ms}}}};
    }

    // Begins a task for each command, has each approved as the user would
    // and starts it; each answer is reported as "ended" with the task's id
    // and the result's summary. Gives the first answers (all
    // "APPROVAL_REQUIRED"). A running command holds a worker of the
    // program's pool, so once every worker has one, the next command's
    // calls wait for the earliest to end: `timeout` allows for that.
    Value start_approved(const std::vector<Value>& runs, std::chrono::milliseconds timeout = kStepTimeout) {
        Value list = Value::array();
        for (const auto& r : runs) list.push_back(r);
        return value_of("main", "const owner = " + js(kOwner) + ", runs = " + list.dump() + ";" + kSummary + R"(
          const step = (name, command, args) =>
            S.invoke(command, args).catch(e => { throw new Error(name + ': ' + e); });
          const asked = [];
          for (const run of runs) {
            await step(run.taskId + ' begun', 'agent_task_begin', {id: run.taskId, goal: '长时间未答复的调用', owner});
            const first = await step(run.callId + ' asked', 'agent_execute_tool', {request: run, owner});
            asked.push(first.error ? first.error.code : first);
            await step(run.callId + ' approved', 'agent_approval_decide',
                       {taskId: run.taskId, callId: run.callId, owner, allow: true});
            S.invoke('agent_execute_tool', {request: run, owner}).then(
              r => T.report({t: 'ended', id: run.taskId, r: summary(r)}),
              e => T.report({t: 'ended', id: run.taskId, e: String(e)}));
          }
          return asked;)",
                        timeout);
    }

    // Why no more report can come: the client has ended.
    std::string client_gone() {
        if (auto code = client.wait_exit(0ms))
            return "the client ended (status " + std::to_string(*code) + "):\n" + read_file(dir / "client.err");
        return {};
    }

    // The `n` "ended" reports of "main", by task id.
    std::map<std::string, Value> wait_ended(std::size_t n, std::chrono::milliseconds timeout) {
        std::map<std::string, Value> out;
        for (std::size_t i = 0; i < n; ++i) {
            Value ended = wait_report_unless("main", "ended", timeout, i, [&] { return client_gone(); });
            if (!ended.is_object()) break;
            out[ended.value("id", "")] = ended;
        }
        return out;
    }
};

// Two approved commands held across two quiet spells of the page, each
// followed by another call, then answered: a short reply and one of more
// than a megabyte, which goes to the page in pieces.
TEST_F(HeldCallsE2E, CallsAnsweredAfterWebKitsContextWentReachThePage) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    // Each waits for the test's word, then answers.
    const std::string wait_for_go = "echo $$ > started-$0; while [ ! -e go ]; do sleep 0.1; done; ";
    const std::string ones = "head -c 131072 /dev/zero | tr '\\000' '\\001'";
    Value small = shell_run("held-small", wait_for_go + "echo small-done", 120000, granted);
    Value large = shell_run("held-large", wait_for_go + ones + "; " + ones + " >&2", 120000, granted);
    small["input"]["args"].push_back("small");
    large["input"]["args"].push_back("large");
    EXPECT_EQ(start_approved({small, large}), Value::array({"APPROVAL_REQUIRED", "APPROVAL_REQUIRED"}))
        << read_file(dir / "client.err");
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(granted / "started-small") && fs::exists(granted / "started-large"); }, kStepTimeout))
        << "waited for both commands to run; client:\n"
        << read_file(dir / "client.err");

    // The page sends nothing for longer than WebKit keeps its context, then
    // one call makes WebKit start a new one; twice.
    for (int spell = 0; spell < 2; ++spell) {
        std::this_thread::sleep_for(kQuietSpell);
        ASSERT_EQ(client_gone(), "");
        EXPECT_EQ(value_of("main", "return await S.invoke('plugin:app|version', {});"), Value("0.3.3"));
    }

    write_file(granted / "go", "");
    auto ended = wait_ended(2, 60s);
    ASSERT_EQ(ended.size(), 2u) << client_gone();
    const Value& s = ended["held-small"];
    EXPECT_FALSE(s.contains("e")) << s.dump();
    EXPECT_EQ(s["r"].value("success", false), true) << s.dump();
    EXPECT_EQ(s["r"].value("stdout", ""), "small-done\n") << s.dump();
    const Value& l = ended["held-large"];
    EXPECT_FALSE(l.contains("e")) << l.dump();
    EXPECT_EQ(l["r"].value("success", false), true) << l.dump();
    EXPECT_EQ(l["r"].value("stdoutLength", 0), 131072) << l.dump();
    EXPECT_EQ(l["r"].value("stderrLength", 0), 131072) << l.dump();
    EXPECT_TRUE(l["r"].value("onlyOnes", false)) << l.dump();

    // The program goes on answering, at once and later.
    EXPECT_EQ(value_of("main", "return await S.invoke('plugin:app|version', {});"), Value("0.3.3"));
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(value_of("main", "return await S.invoke('plugin:app|version', {});"), Value("0.3.3"));
    EXPECT_EQ(client_gone(), "");
}

// Twenty, and a hundred, approved commands that outlive their time-out of
// three seconds: each ends with TIMEOUT, its answer reaches the page, its
// result is in the ledger (also after a restart), none of its processes is
// left, and the program answers afterwards.
class ManyHeldCallsE2E : public HeldCallsE2E, public ::testing::WithParamInterface<int> {};

TEST_P(ManyHeldCallsE2E, CommandsRunOutTheirTimeOutsAndAreRecorded) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    const int count = GetParam();
    std::vector<Value> runs;
    for (int i = 0; i < count; ++i) {
        const std::string id = "many-" + std::to_string(i);
        runs.push_back(shell_run(id, "echo $$ > pid-" + id + "; exec sleep 300", 3000, granted));
    }
    // Each running command holds a worker of the program's until its end;
    // the pool grows for the rest, so all start at once on an idle machine.
    Value asked = start_approved(runs, 120s);
    ASSERT_TRUE(asked.is_array()) << asked.dump();
    for (const auto& a : asked) EXPECT_EQ(a, Value("APPROVAL_REQUIRED"));

    auto ended = wait_ended(count, 90s);
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(count)) << client_gone();
    for (const auto& [id, report] : ended) {
        EXPECT_FALSE(report.contains("e")) << report.dump();
        EXPECT_FALSE(report["r"].value("success", true)) << report.dump();
        EXPECT_EQ(report["r"].value("code", ""), "TIMEOUT") << report.dump();
        EXPECT_EQ(report["r"].value("stopReason", ""), "TIMEOUT") << report.dump();
        EXPECT_FALSE(read_file(granted / ("pid-" + id)).empty()) << id << " never ran";
    }
    // Each job ended at its time-out, with all of its processes.
    EXPECT_TRUE(wait_until([&] { return working_in(granted).empty(); }, 5s))
        << working_in(granted).size() << " processes of the commands still run";
    EXPECT_EQ(value_of("main", "return await S.invoke('plugin:app|version', {});"), Value("0.3.3"));

    auto check_ledger = [&](const char* when) {
        auto results = stored_results(kOwner);
        for (int i = 0; i < count; ++i) {
            const std::string id = "many-" + std::to_string(i);
            const Value& r = results[id + "/c-" + id];
            ASSERT_TRUE(r.is_object()) << when << ": no result of " << id;
            EXPECT_FALSE(r.value("success", true)) << when << ": " << r.dump();
            ASSERT_TRUE(r.contains("error")) << when << ": " << r.dump();
            EXPECT_EQ(r["error"].value("code", ""), "TIMEOUT") << when << ": " << r.dump();
        }
    };
    check_ledger("while the program runs");

    const std::string main_id = window_of("main", client.pid);
    ASSERT_FALSE(main_id.empty());
    run_capture({VARN_X_HELPER, "close", main_id});
    auto code = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(code.has_value()) << "waited for the client to end once main closed";
    EXPECT_EQ(*code, 0) << read_file(dir / "client.err");
    // The new pages start counting snippets afresh.
    forget_snippets();
    client = start_client("again");
    ASSERT_GT(client.pid, 0);
    wait_loaded("main", 1);
    check_ledger("after a restart");
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyHeldCallsE2E, ::testing::Values(20, 100),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
