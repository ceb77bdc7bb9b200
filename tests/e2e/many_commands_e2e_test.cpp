// More approved commands at once than the program runs at once. Each
// running command holds one of the program's workers until it ends; those
// past what it runs at once are refused at once and recorded, and while the
// others hold their workers, the calls that are no commands (a file list, an
// approval) are answered at once.
#include "agent_runtime/texts.hpp"
#include "core/worker_pool.hpp"
#include "e2e/client_fixture.hpp"

namespace {

using namespace varn::e2e;
namespace texts = varn::agent_runtime::texts;

constexpr auto kStepTimeout = 30s;
const char* const kOwner = "many-owner";

constexpr int kCommands = 600;
constexpr int kRunAtOnce = static_cast<int>(varn::WorkerPool::kMostLongJobs);
// Each command sleeps until its task ends. Its time-out, the longest a
// command may have, bounds it should the test stop first; it is also how
// long a call waited while commands held every worker.
constexpr int kCommandTimeoutMs = 120000;
// How soon a call that is no command is answered while the commands run:
// at once, with room for a loaded machine, and far below their time-out.
constexpr auto kAnswerBound = 5s;
// Six hundred commands begun, asked, approved and sent again one after the
// other, and each started or refused; or all their tasks ended; on a loaded
// machine. Far below the commands' time-out: none ends on its own meanwhile.
constexpr auto kStartBound = 100s;

std::string task_id(int i) { return "many-" + std::to_string(i); }

class ManyCommandsE2E : public ClientFixture {
protected:
    ManyCommandsE2E() : ClientFixture("many", kStepTimeout) {}

    fs::path granted;

    void SetUp() override { granted = set_up_with_granted_folder(); }

    // The page's task and call of command `id` (a JS expression), which
    // writes that it started and sleeps.
    std::string command_js(const std::string& id) const {
        return "({taskId: " + id + ", callId: 'c-' + " + id +
               ", name: 'shell.run', input: {program: '/bin/sh', args: ['-c', 'echo $$ > started-' + " + id +
               " + '; exec sleep 300'], cwd: " + js(granted.string()) +
               ", timeoutMs: " + std::to_string(kCommandTimeoutMs) + "}})";
    }

    // The commands that have started (each wrote its file).
    std::set<std::string> started() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(granted, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("started-") && !read_file(entry.path()).empty()) out.insert(name.substr(8));
        }
        return out;
    }

    // The answers the page has had to the commands, by task id.
    std::map<std::string, Value> ended() const {
        std::map<std::string, Value> out;
        for (const Value& r : reports())
            if (r.value("who", "") == "main" && r.value("t", "") == "ended") out[r.value("id", "")] = r;
        return out;
    }

    static bool refused(const Value& report) {
        return report.value("code", "") == texts::kCodeToolFailed &&
               report.value("message", "") == texts::kTooManyCommands;
    }

    std::string client_err() const { return read_file(dir / "client.err"); }
};

TEST_F(ManyCommandsE2E, PastWhatRunsAtOnceCommandsAreRefusedAndOtherCallsAnsweredAtOnce) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");

    // Each command as the page's worker sends it: its task begun, the call
    // asked, approved, and sent again; each answer is reported as "ended",
    // and the end of the sending as "sent". The page sends them on its own,
    // so the test looks at the commands while it does.
    EXPECT_EQ(value_of("main", "const owner = " + js(kOwner) + ", n = " + std::to_string(kCommands) + R"(;
          const step = (name, command, args) =>
            S.invoke(command, args).catch(e => { throw new Error(name + ': ' + e); });
          let approvals = 0;
          const send = async i => {
            const id = 'many-' + i, run = )" +
                                   command_js("id") + R"(;
            await step(id + ' begun', 'agent_task_begin', {id, goal: '同时运行的许多命令', owner});
            const first = await step(id + ' asked', 'agent_execute_tool', {request: run, owner});
            if (first.error && first.error.code === 'APPROVAL_REQUIRED') approvals++;
            await step(id + ' approved', 'agent_approval_decide', {taskId: id, callId: run.callId, owner, allow: true});
            S.invoke('agent_execute_tool', {request: run, owner}).then(
              r => T.report({t: 'ended', id, code: r.error ? r.error.code : null, message: r.error ? r.error.message : null}),
              e => T.report({t: 'ended', id, e: String(e)}));
          };
          // Eight at a time, as a worker with several jobs would.
          const lanes = [];
          for (let k = 0; k < 8; k++)
            lanes.push((async () => { for (let i = k; i < n; i += 8) await send(i); })());
          Promise.all(lanes).then(() => T.report({t: 'sent', approvals}), e => T.report({t: 'sent', e: String(e)}));
          return true;)"),
              Value(true));

    // Each command runs or is refused at once: the program runs as many as
    // it runs at once, and refuses the rest without running them. (Were
    // they to hold every worker, the test goes on to show what that does to
    // the other calls.)
    std::size_t running = 0, answered = 0;
    std::optional<Value> sent;
    const bool settled = wait_until(
        [&] {
            running = started().size();
            answered = ended().size();
            sent = find_report("main", "sent");
            return (sent && running + answered >= static_cast<std::size_t>(kCommands)) ||
                   running >= varn::WorkerPool::kMostBlockingWorkers;
        },
        kStartBound);
    EXPECT_TRUE(settled) << "waited for every command to be sent, and to start or be refused; started " << running
                         << ", answered " << answered << (sent ? "" : ", not all sent") << "; client:\n"
                         << client_err();
    if (sent) {
        EXPECT_EQ(sent->value("approvals", 0), kCommands) << sent->dump();
    }
    EXPECT_EQ(running, static_cast<std::size_t>(kRunAtOnce));
    const auto first_answers = ended();
    const auto first_started = started();
    EXPECT_EQ(first_answers.size(), static_cast<std::size_t>(kCommands - kRunAtOnce));
    for (const auto& [id, report] : first_answers) {
        EXPECT_TRUE(refused(report)) << report.dump();
        if (refused(report)) {
            EXPECT_FALSE(first_started.contains(id)) << id << " was refused and ran";
        }
    }
    const std::string refused_id = first_answers.empty() ? task_id(kCommands - 1) : first_answers.rbegin()->first;

    // While the commands hold their workers: a file list, and a command that
    // is asked, approved and sent again, refused at once as the commands
    // are many; a refused command sent again answers what was recorded.
    Value probe = value_of("main",
                           "const owner = " + js(kOwner) +
                               ", bound = " + std::to_string(std::chrono::milliseconds(kAnswerBound).count()) + R"(;
          const within = async p => {
            const t0 = performance.now();
            const r = await Promise.race([p.then(v => ({v}), e => ({e: String(e)})),
                                          new Promise(done => setTimeout(() => done({late: true}), bound))]);
            r.ms = Math.round(performance.now() - t0);
            return r;
          };
          await S.invoke('agent_task_begin', {id: 'probe', goal: '命令运行时的其他调用', owner});
          const list = {taskId: 'probe', callId: 'list', name: 'fs.list', input: {path: )" +
                               js(granted.string()) + R"(}};
          const id = 'probe', run = )" +
                               command_js("id") + R"(;
          const again = (id => )" +
                               command_js("id") + ")(" + js(refused_id) + R"();
          const out = {};
          out.list = await within(S.invoke('agent_execute_tool', {request: list, owner}));
          out.ask = await within(S.invoke('agent_execute_tool', {request: run, owner}));
          out.decide = await within(S.invoke('agent_approval_decide',
                                              {taskId: 'probe', callId: run.callId, owner, allow: true}));
          out.run = await within(S.invoke('agent_execute_tool', {request: run, owner}));
          out.again = await within(S.invoke('agent_execute_tool', {request: again, owner}));
          return out;)",
                           kStepTimeout + 5 * kAnswerBound);
    ASSERT_TRUE(probe.is_object()) << client_err();
    for (const char* call : {"list", "ask", "decide", "run", "again"}) {
        EXPECT_FALSE(probe[call].contains("late")) << call << " not answered within " << kAnswerBound.count()
                                                   << " s while the commands ran: " << probe[call].dump();
        EXPECT_FALSE(probe[call].contains("e")) << call << ": " << probe[call].dump();
    }
    EXPECT_TRUE(probe["list"]["v"].is_object() && probe["list"]["v"].value("success", false)) << probe["list"].dump();
    ASSERT_TRUE(probe["ask"]["v"]["error"].is_object()) << probe["ask"].dump();
    EXPECT_EQ(probe["ask"]["v"]["error"].value("code", ""), texts::kCodeApprovalRequired) << probe["ask"].dump();
    for (const char* call : {"run", "again"}) {
        ASSERT_TRUE(probe[call]["v"]["error"].is_object()) << probe[call].dump();
        EXPECT_EQ(probe[call]["v"]["error"].value("code", ""), texts::kCodeToolFailed) << probe[call].dump();
        EXPECT_EQ(probe[call]["v"]["error"].value("message", ""), texts::kTooManyCommands) << probe[call].dump();
    }
    EXPECT_EQ(started().size(), static_cast<std::size_t>(kRunAtOnce)) << "a refused command ran";

    // The tasks end: their commands stop, each with its answer, and nothing
    // of them is left.
    Value stopped = value_of("main", "const owner = " + js(kOwner) + ", n = " + std::to_string(kCommands) + R"(;
          for (let i = 0; i < n; i++)
            await S.invoke('agent_task_end', {id: 'many-' + i, owner, status: 'cancelled', result: null});
          await S.invoke('agent_task_end', {id: 'probe', owner, status: 'cancelled', result: null});
          return true;)",
                             kStartBound);
    EXPECT_EQ(stopped, Value(true)) << client_err();
    EXPECT_TRUE(wait_until([&] { return ended().size() >= static_cast<std::size_t>(kCommands); }, kStartBound))
        << "waited for every command's answer; answered " << ended().size() << "; client:\n"
        << client_err();
    for (const auto& [id, report] : ended()) {
        EXPECT_FALSE(report.contains("e")) << report.dump();
        if (!first_answers.contains(id)) {
            EXPECT_EQ(report.value("code", ""), texts::kCodeTaskStopped) << report.dump();
        }
    }
    EXPECT_TRUE(wait_until([&] { return working_in(granted).empty(); }, kStepTimeout))
        << working_in(granted).size() << " processes of the commands still run";

    // Every refusal is the call's recorded result, also after a restart.
    auto check_ledger = [&](const char* when) {
        auto results = stored_results(kOwner);
        for (const auto& [id, report] : first_answers) {
            const Value& r = results[id + "/c-" + id];
            ASSERT_TRUE(r.is_object()) << when << ": no result of " << id;
            ASSERT_TRUE(r.contains("error")) << when << ": " << r.dump();
            EXPECT_EQ(r["error"].value("message", ""), texts::kTooManyCommands) << when << ": " << r.dump();
        }
        const Value& probed = results["probe/c-probe"];
        ASSERT_TRUE(probed.is_object() && probed.contains("error")) << when << ": " << probed.dump();
        EXPECT_EQ(probed["error"].value("message", ""), texts::kTooManyCommands) << when << ": " << probed.dump();
    };
    check_ledger("while the program runs");

    const std::string main_id = window_of("main", client.pid);
    ASSERT_FALSE(main_id.empty());
    run_capture({VARN_X_HELPER, "close", main_id});
    auto code = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(code.has_value()) << "waited for the client to end once main closed";
    EXPECT_EQ(*code, 0) << client_err();
    forget_snippets();
    client = start_client("again");
    ASSERT_GT(client.pid, 0);
    wait_loaded("main", 1);
    check_ledger("after a restart");
}

}  // namespace
