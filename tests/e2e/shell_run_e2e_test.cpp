// shell.run as the service's agent sends it, through the desktop worker of
// "main" against the real client: a command whose input the tool refuses
// is answered as refused at once and never put to the user, while the same
// command at the bound asks as before. Read from the relay's deliveries, the
// task's record and the page's dialogs.
#include "e2e/client_fixture.hpp"

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
const char* const kToken = "shellrun-e2e";
const char* const kOwner = "user-shellrun";  // the fake's account id for kToken
// Counts every approval dialog the page opens, from now on.
const char* const kCountDialogs = R"(window.__dialogs = 0;
  new MutationObserver(() => {
    window.__dialogs = Math.max(window.__dialogs, document.querySelectorAll('dialog[open]').length);
  }).observe(document.documentElement, {subtree: true, childList: true, attributes: true,
                                         attributeFilter: ['open']});
  T.report({t: 'counting'});)";

class ShellRunE2E : public ClientFixture {
protected:
    ShellRunE2E() : ClientFixture("shellrun", kStepTimeout) {}

    fs::path granted;

    void SetUp() override { granted = set_up_with_granted_folder(); }

    // Leases the worker one job: the task `task` with a shell.run of `input`;
    // the call's first delivery.
    Value first_answer(const std::string& task, const std::string& call_id, const Value& input) {
        Value step{{"forToken", kToken},
                   {"job",
                    {{"task", {{"id", task}, {"goal", "run a command"}}},
                     {"call", {{"taskId", task}, {"callId", call_id}, {"name", "shell.run"}, {"input", input}}},
                     {"leaseId", "lease-" + call_id}}}};
        EXPECT_NE(service_request("/__test/jobs", step.dump()).find("\"ok\": true"), std::string::npos);
        if (!wait_until([&] { return !answers_delivered(call_id).empty(); }, kStepTimeout)) {
            ADD_FAILURE() << "waited for the worker to deliver " << call_id << ": " << relay_record().dump();
            return Value();
        }
        return answers_delivered(call_id).front()["result"];
    }

    // The task as the ledger records it.
    Value snapshot_task(const std::string& task_id) {
        Value tasks = value_of("main", "return await S.invoke('agent_task_snapshot', {owner: " + js(kOwner) + "});");
        if (tasks.is_array())
            for (const auto& t : tasks)
                if (t.value("id", "") == task_id) return t;
        return Value();
    }
};

TEST_F(ShellRunE2E, ACommandPastItsTimeOutBoundIsRefusedWithoutAQuestion) {
    if (granted.empty()) return;
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    run_in("main", kCountDialogs);
    wait_report("main", "counting");
    ASSERT_NO_FATAL_FAILURE(connect_worker(kToken, kOwner));

    Value command{{"program", "/bin/sh"},
                  {"args", Value::array({"-c", "touch ran"})},
                  {"cwd", granted.string()},
                  {"timeoutMs", 120001}};
    Value late = first_answer("late-task", "c-late", command);
    ASSERT_TRUE(late.is_object());
    EXPECT_EQ(late["error"].value("code", ""), "PERMISSION_DENIED") << late.dump();
    EXPECT_EQ(late["error"].value("message", ""), "命令参数或超时无效") << late.dump();
    EXPECT_FALSE(late.value("success", true));
    // Recorded as refused; the task never waited for the user.
    Value task = snapshot_task("late-task");
    EXPECT_EQ(task.value("status", ""), "running") << task.dump();
    EXPECT_EQ(task["calls"]["c-late"]["result"]["error"].value("code", ""), "PERMISSION_DENIED") << task.dump();
    EXPECT_EQ(value_of("main", "return window.__dialogs;"), Value(0)) << "the refused command was put to the user";
    EXPECT_FALSE(fs::exists(granted / "ran"));

    // At the bound itself the command asks: the dialog comes up as it always
    // did, so its absence above was the refusal's.
    command["timeoutMs"] = 120000;
    Value bound = first_answer("bound-task", "c-bound", command);
    EXPECT_EQ(bound["error"].value("code", ""), "APPROVAL_REQUIRED") << bound.dump();
    EXPECT_EQ(value_of("main", when("window.__dialogs > 0", "true")), Value(true))
        << "no dialog asks; " << screen_note("no-dialog");
    EXPECT_FALSE(fs::exists(granted / "ran"));
}

}  // namespace
