// Every road of the program through the real client: the binary under the
// test X server, its windows and page interface, the loopback fake VARN
// service (relay jobs pushed while the test runs), the fake WMS program on its
// fixed port, the real keyring and a browser stand-in registered with GIO.
// Pages run the snippets the test leaves for them and report back.
#include "config/config_fixture.hpp"
#include "e2e/client_fixture.hpp"
#include "support/job_pids.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
// Our own account: pushed jobs go to this token only, whatever else polls.
const char* const kToken = "roadroad-e2e";
const char* const kOwner = "user-roadroad";        // the fake's account id for kToken
const char* const kGoal = "写一份笔记并运行命令";  // a task keeps its goal across its jobs
const char* const kInterrupted = "桌面进程在操作期间退出；请核对结果后重试，系统不会自动重复可能已执行的动作";

class RoadE2E : public ClientFixture {
protected:
    RoadE2E() : ClientFixture("road", kStepTimeout) {}

    fs::path app_data;  // the client's data directory
    fs::path granted;   // a folder the user has granted

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        app_data = dir / "data" / "app.varn.desktop";
        fs::create_directories(app_data);
        granted = granted_folder();
        install_browser_stand_in();
        start_service();
    }

    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        env["XDG_CONFIG_HOME"] = (dir / "config").string();
        return env;
    }

    // Signs the page in; the native worker registers and reports itself connected.
    void connect_worker() { ClientFixture::connect_worker(kToken, kOwner); }

    void push_job(Value step) {
        step["forToken"] = kToken;
        std::string answer = service_request("/__test/jobs", step.dump());
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    }

    // The `n`-th delivery (0-based) of call `call_id` to the relay.
    Value wait_delivery(const std::string& call_id, std::size_t n = 0,
                        std::chrono::milliseconds timeout = kStepTimeout) {
        Value found;
        wait_until(
            [&] {
                Value r = relay_record();
                if (!r.is_object()) return false;
                std::size_t seen = 0;
                for (const auto& d : r["deliveries"]) {
                    if (d.value("callId", "") == call_id && seen++ == n) {
                        found = d;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        if (found.is_null()) ADD_FAILURE() << "no delivery " << n << " of " << call_id << ": " << relay_record().dump();
        return found;
    }

    // Answers the worker's approval dialog in the page with its allow button,
    // once the dialog takes answers ("main" in view for a moment).
    void allow_in_dialog(const std::string& expected_tool) {
        Value shown = value_of("main", R"(
          const allow = () => [...document.querySelectorAll('dialog[open] button')].find(b => b.textContent === '允许本次' &&
            b.getAttribute('aria-disabled') === 'false');
          const b = await T.until(allow, 25000);
          if (!b) return null;
          const text = b.closest('dialog').textContent;
          b.click();
          return {text, left: document.querySelectorAll('dialog').length};)");
        ASSERT_TRUE(shown.is_object()) << "no approval dialog";
        EXPECT_NE(shown.value("text", "").find("TARVO 请求执行本机操作"), std::string::npos) << shown.dump();
        EXPECT_NE(shown.value("text", "").find(expected_tool), std::string::npos) << shown.dump();
        EXPECT_EQ(shown.value("left", -1), 0) << shown.dump();
    }

    Value snapshot_task(const std::string& task_id) {
        Value tasks = value_of("main", "return await S.invoke('agent_task_snapshot', {owner: " + js(kOwner) + "});");
        if (tasks.is_array()) {
            for (const auto& t : tasks)
                if (t.value("id", "") == task_id) return t;
        }
        return Value();
    }

    static Value shell_job(const std::string& task, const std::string& call, const std::string& lease,
                           const std::string& script, const fs::path& cwd) {
        return Value{{"job",
                      {{"task", {{"id", task}, {"goal", kGoal}}},
                       {"call",
                        {{"taskId", task},
                         {"callId", call},
                         {"name", "shell.run"},
                         {"input",
                          {{"program", "/bin/sh"},
                           {"args", Value::array({"-c", script})},
                           {"cwd", cwd.string()},
                           {"timeoutMs", 60000}}}}},
                       {"leaseId", lease}}}};
    }
};

// The agent road: the worker leases a file write (allowed at once) and a
// command (approval in the page, then run once), delivers each result, and
// ends the task when the relay reports it finished.
TEST_F(RoadE2E, AgentJobApprovalDeliveryAndEnd) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    connect_worker();

    const fs::path written = granted / "road-note.txt";
    push_job(Value{{"job",
                    {{"task", {{"id", "road-1"}, {"goal", kGoal}}},
                     {"call",
                      {{"taskId", "road-1"},
                       {"callId", "c-write"},
                       {"name", "fs.write"},
                       {"input", {{"path", written.string()}, {"content", "道路 road"}}}}},
                     {"leaseId", "lease-write"}}}});
    Value write = wait_delivery("c-write");
    ASSERT_TRUE(write.is_object());
    EXPECT_EQ(write.value("leaseId", ""), "lease-write");
    EXPECT_TRUE(write["result"].value("success", false)) << write.dump();
    EXPECT_EQ(read_file(written), "道路 road");

    const fs::path runs = dir / "runs.log";
    push_job(shell_job("road-1", "c-shell", "lease-shell", "echo ran >> '" + runs.string() + "'; echo road-output",
                       granted));
    Value asked = wait_delivery("c-shell");
    ASSERT_TRUE(asked.is_object());
    EXPECT_FALSE(asked["result"].value("success", true));
    EXPECT_EQ(asked["result"]["error"].value("code", ""), "APPROVAL_REQUIRED") << asked.dump();
    EXPECT_FALSE(fs::exists(runs)) << "the command ran before the user allowed it";

    allow_in_dialog("shell.run");
    Value ran = wait_delivery("c-shell", 1);
    ASSERT_TRUE(ran.is_object());
    EXPECT_TRUE(ran["result"].value("success", false)) << ran.dump();
    EXPECT_NE(ran["result"].dump().find("road-output"), std::string::npos) << ran.dump();
    EXPECT_EQ(line_count(runs), 1u);

    Value task = snapshot_task("road-1");
    ASSERT_TRUE(task.is_object());
    EXPECT_TRUE(task["calls"]["c-write"]["result"].value("success", false)) << task.dump();
    EXPECT_TRUE(task["calls"]["c-shell"]["result"].value("success", false)) << task.dump();

    // The relay reports the task finished: the worker ends it natively.
    push_job(Value{{"tasks", Value::array({Value{{"id", "road-1"}, {"status", "completed"}, {"result", "done"}}})}});
    std::string status;
    wait_until(
        [&] {
            status = snapshot_task("road-1").value("status", "");
            return status == "completed";
        },
        kStepTimeout);
    EXPECT_EQ(status, "completed");
    EXPECT_EQ(line_count(runs), 1u);
}

// Killed while an allowed command runs: the command's process tree ends with
// the client; after the restart the call is reported interrupted and a
// second send of the same call does not run it again.
TEST_F(RoadE2E, KilledDuringToolIsInterruptedAndNotRunAgain) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    connect_worker();

    const fs::path marker = dir / "started.txt";
    Value job =
        shell_job("road-2", "c-sleep", "lease-sleep", "echo $$ >> '" + marker.string() + "'; exec sleep 30", granted);
    push_job(job);
    Value asked = wait_delivery("c-sleep");
    ASSERT_TRUE(asked.is_object());
    EXPECT_EQ(asked["result"]["error"].value("code", ""), "APPROVAL_REQUIRED") << asked.dump();
    allow_in_dialog("shell.run");
    ASSERT_TRUE(wait_until([&] { return line_count(marker) == 1; }, kStepTimeout)) << read_file(dir / "client.err");
    // The id the command wrote is its job's own where the job has a PID
    // namespace: the test looks for the process by its id on this side.
    pid_t tool_pid = static_cast<pid_t>(varn::test::outside_pid(std::stol(read_file(marker)), client.pid));

    kill(client.pid, SIGKILL);
    ASSERT_TRUE(client.wait_exit(kStepTimeout).has_value());
    bool tree_ended = wait_until([&] { return !process_alive(tool_pid); }, 15s);
    if (!tree_ended) kill(tool_pid, SIGKILL);
    EXPECT_TRUE(tree_ended) << "the running command outlived the killed client";

    // The new pages start counting snippets afresh.
    forget_snippets();
    const std::string ledger = read_file(app_data / "tarvo-native-tasks-v1.json");
    client = start_client("client2");
    ASSERT_GT(client.pid, 0);
    wait_loaded("main", 1);
    Value task = snapshot_task("road-2");
    ASSERT_TRUE(task.is_object()) << "ledger before the restart: " << ledger
                                  << "\nclient2: " << read_file(dir / "client2.err") << " exit "
                                  << client.wait_exit(0ms).value_or(-1);
    const Value& saved = task["calls"]["c-sleep"];
    EXPECT_FALSE(saved.value("running", true)) << task.dump();
    ASSERT_TRUE(saved["result"].is_object()) << task.dump();
    EXPECT_FALSE(saved["result"].value("success", true));
    EXPECT_EQ(saved["result"]["error"].value("code", ""), "EXECUTION_INTERRUPTED") << task.dump();
    EXPECT_EQ(saved["result"]["error"].value("message", ""), kInterrupted);

    // The task comes back stopped ("blocked"), so a resend of the same call
    // is refused before it could run.
    EXPECT_EQ(task.value("status", ""), "blocked") << task.dump();
    Value again = eval("main", "return await S.invoke('agent_execute_tool', {request: " + job["job"]["call"].dump() +
                                   ", owner: " + js(kOwner) + "});");
    ASSERT_TRUE(again.contains("v")) << again.dump();
    EXPECT_FALSE(again["v"].value("success", true)) << again.dump();
    EXPECT_EQ(again["v"]["error"].value("code", ""), "TASK_STOPPED") << again.dump();
    // Whatever the answer, nothing started a second time.
    // A wrongly started shell writes its line at once.
    EXPECT_TRUE(never_within(500ms, "the stopped task's call ran again", [&] { return line_count(marker) != 1u; }))
        << again.dump();
}

// A mini-app call is held to the folders and applications granted to the
// mini-app: a refusal is a plain error given before any ledger step; with
// its folder the call runs as a call of the begun task.
TEST_F(RoadE2E, MiniappCallHeldToItsGrants) {
    const fs::path other = dir / "other";
    fs::create_directories(other);
    write_file(app_data / "granted-folders.json", Value::array({granted.string(), other.string()}).dump());
    write_file(granted / "notes.txt", "mini 笔记");
    client = start_client();
    wait_loaded("main");
    value_of("main", "return await S.invoke('agent_task_begin', {id: 'mini-task', goal: '小应用', owner: " +
                         js(kOwner) + "});");

    struct Case {
        std::string name;
        Value input;
        Value folders;
        Value applications;
        std::string refusal;  // empty: the call runs
    };
    const std::string path = (granted / "notes.txt").string();
    const std::vector<Case> cases = {
        {"fs.read", {{"path", path}}, Value::array({other.string()}), Value::array(), "此路径不在小应用授权文件夹内"},
        {"fs.read", {{"path", path}}, Value::array(), Value::array(), "此路径不在小应用授权文件夹内"},
        {"fs.list",
         {{"path", granted.string()}},
         Value::array({other.string()}),
         Value::array(),
         "此路径不在小应用授权文件夹内"},
        {"app.launch",
         {{"appId", "app-not-granted"}},
         Value::array(),
         Value::array({"app-other"}),
         "此软件未授权给该小应用"},
        {"shell.run",
         {{"program", "/bin/true"}, {"args", Value::array()}, {"cwd", granted.string()}},
         Value::array({granted.string()}),
         Value::array(),
         "小应用不支持此本机工具"},
        {"fs.read", {{"path", path}}, Value::array({granted.string()}), Value::array(), ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with folders " + c.folders.dump());
        Value request{
            {"taskId", "mini-task"}, {"callId", "m-" + std::to_string(n++)}, {"name", c.name}, {"input", c.input}};
        Value r = eval("main", "return await S.invoke('miniapp_execute_tool', {request: " + request.dump() +
                                   ", owner: " + js(kOwner) + ", folders: " + c.folders.dump() +
                                   ", applications: " + c.applications.dump() + "});");
        ASSERT_TRUE(r.is_object());
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.value("err", ""), c.refusal) << r.dump();
            continue;
        }
        ASSERT_TRUE(r.contains("v")) << r.dump();
        const Value& result = r["v"];
        EXPECT_EQ(result.value("callId", ""), request.value("callId", ""));
        EXPECT_TRUE(result.value("success", false)) << result.dump();
        EXPECT_NE(result["output"].dump().find("mini 笔记"), std::string::npos) << result.dump();
    }
    // Only the call that passed the gate is in the ledger.
    Value task = snapshot_task("mini-task");
    ASSERT_TRUE(task.is_object());
    ASSERT_TRUE(task["calls"].is_object()) << task.dump();
    EXPECT_EQ(task["calls"].size(), 1u) << task.dump();
    EXPECT_TRUE(task["calls"].contains("m-5")) << task.dump();
}

// The cloud bridge to the service's echo route from both windows, and the
// browser login: the system browser gets the service's login page and the
// client polls the service to the tokens.
TEST_F(RoadE2E, CloudBridgeAndBrowserLogin) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    for (const char* who : {"main", "zorlet"}) {
        SCOPED_TRACE(who);
        Value reply = value_of(who, R"(
          const r = await S.invoke('cloud_request', {request: {method: 'POST', path: '/api/cloud/echo?road=1',
            headers: {'X-Road': 'yes', 'Content-Type': 'application/json'}, bodyBase64: btoa('{"a":1}')}});
          return {status: r.status, echo: JSON.parse(atob(r.bodyBase64))};)");
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.value("status", 0), 200) << reply.dump();
        const Value& echo = reply["echo"];
        EXPECT_EQ(echo.value("method", ""), "POST") << echo.dump();
        EXPECT_EQ(echo.value("path", ""), "/api/cloud/echo");
        EXPECT_EQ(echo.value("query", ""), "road=1");
        EXPECT_EQ(echo["headers"].value("x-road", ""), "yes") << echo.dump();
        EXPECT_EQ(echo.value("bodyBase64", ""), "eyJhIjoxfQ==");
    }

    Value login = value_of("zorlet", "return await S.invoke('browser_login', {});", 90s);
    ASSERT_TRUE(login.is_object()) << read_file(dir / "client.err");
    EXPECT_EQ(login.value("token", ""), "token-1") << login.dump();
    EXPECT_EQ(login.value("refreshToken", ""), "refresh-1") << login.dump();
    std::string opened = read_file(dir / "opened.txt");
    EXPECT_EQ(opened.rfind(origin + "/tarvo/desktop-login?flow=", 0), 0u) << opened;
    EXPECT_EQ(line_count(dir / "opened.txt"), 1u) << opened;
}

// WMS pairing with the program's code (the credential kept in the keyring),
// its status, a query through the agent road with the user's approval, and
// disconnecting.
TEST_F(RoadE2E, WmsPairingQueryAndDisconnect) {
    WmsPortTurn turn;
    ASSERT_TRUE(turn.take()) << "another run's test kept the WMS port's turn longer than a test may run: "
                             << turn.holder();
    ASSERT_TRUE(wait_until([] { return !port_open(17254); }, 120s)) << "something else listens on the WMS port";
    Child wms = Child::spawn(
        {VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/fake_wms.py", "--port", "17254", "--code", "24681357", "--control"},
        {}, dir / "wms.out", dir / "wms.err", true);
    ASSERT_TRUE(wait_until([] { return port_open(17254); }, 20s)) << read_file(dir / "wms.err");
    client = start_client();
    wait_loaded("main");
    const std::string owner = std::string("wms-road-") + std::to_string(getpid());
    auto wms_op = [&](const std::string& op, const std::string& code) {
        return eval("main", "return await S.invoke('wms_connection', {owner: " + js(owner) + ", operation: " + js(op) +
                                (code.empty() ? "" : ", code: " + js(code)) + "});");
    };

    Value wrong = wms_op("connect", "1234");
    EXPECT_TRUE(wrong.contains("err")) << wrong.dump();
    Value connected = wms_op("connect", "24681357");
    ASSERT_TRUE(connected.contains("v")) << connected.dump() << read_file(dir / "wms.err");
    EXPECT_TRUE(connected["v"].value("connected", false)) << connected.dump();
    Value status = wms_op("status", "");
    ASSERT_TRUE(status.contains("v")) << status.dump();
    EXPECT_TRUE(status["v"].value("connected", false)) << status.dump();
    EXPECT_TRUE(status["v"]["status"].is_object()) << status.dump();

    // The query as the agent sends it: approval first, then the run.
    Value call{{"taskId", "wms-task"},
               {"callId", "wms-q1"},
               {"name", "wms.query"},
               {"input", {{"mode", "tracking"}, {"numbers", Value::array({"SF1001", "SF1002"})}}}};
    Value query = value_of("main", "const owner = " + js(owner) + "; const request = " + call.dump() + R"(;
      await S.invoke('agent_task_begin', {id: 'wms-task', goal: '查询运单', owner});
      const first = await S.invoke('agent_execute_tool', {request, owner});
      await S.invoke('agent_approval_decide', {taskId: 'wms-task', callId: 'wms-q1', owner, allow: true});
      const second = await S.invoke('agent_execute_tool', {request, owner});
      return {first, second};)",
                           90s);
    ASSERT_TRUE(query.is_object());
    EXPECT_EQ(query["first"]["error"].value("code", ""), "APPROVAL_REQUIRED") << query.dump();
    EXPECT_TRUE(query["second"].value("success", false)) << query.dump();
    std::string rows = query["second"]["output"].dump();
    EXPECT_NE(rows.find("SF1001"), std::string::npos) << query.dump();
    EXPECT_NE(rows.find("SF1002"), std::string::npos) << query.dump();

    Value gone = wms_op("disconnect", "");
    ASSERT_TRUE(gone.contains("v")) << gone.dump();
    EXPECT_FALSE(gone["v"].value("connected", true));
    Value after = wms_op("status", "");
    EXPECT_TRUE(after.contains("err")) << "status answers without a stored credential: " << after.dump();

    client.stop();
    wms.stop();
}

// Every page command through the real bridge: from a window and origin that
// may call it, the answer is the operation's (success or its own error),
// never the access refusal; from a window or origin that may not, exactly
// the refusal.
TEST_F(RoadE2E, EveryCommandAllowedAndRefusedByWindowAndOrigin) {
    struct Row {
        const char* name;
        std::string args;  // a JS expression
        bool zorlet;       // the chat panel may call it too
        bool dialog;       // opens a native dialog that the test dismisses
    };
    const std::string outside = js((dir / "outside.txt").string());
    const std::string inside = js((granted / "table.txt").string());
    const std::vector<Row> rows = {
        {"show_main", "{}", true, false},
        {"show_zorlet", "{}", true, false},
        {"hide_zorlet", "{}", true, false},
        {"open_external", "{url: " + js(origin + "/from-table") + "}", true, false},
        {"start_capture_overlay", "{}", true, false},
        {"cancel_capture", "{}", true, false},
        {"capture_primary_screen", "{}", true, false},
        {"preview_screenshot", "{dataUrl: 'data:text/plain,not-an-image'}", true, false},
        {"get_capture_layout", "{}", true, false},
        {"copy_image_to_clipboard", "{dataUrl: 'data:text/plain,not-an-image'}", true, false},
        {"complete_capture", "{dataUrl: 'data:text/plain,not-an-image'}", true, false},
        {"list_grants", "{}", false, false},
        {"choose_folder", "{}", false, true},
        {"revoke_folder", "{path: " + outside + "}", false, false},
        {"list_directory", "{path: " + js(granted.string()) + "}", false, false},
        {"write_text_file", "{path: " + inside + ", content: 'table'}", false, false},
        {"read_text_file", "{path: " + inside + "}", false, false},
        {"open_local_file", "{path: " + outside + "}", false, false},
        {"list_app_grants", "{owner: " + js(kOwner) + "}", false, false},
        {"choose_application", "{owner: " + js(kOwner) + "}", false, true},
        {"revoke_application", "{owner: " + js(kOwner) + ", id: 'no-such-app'}", false, false},
        {"agent_device_info", "{}", false, false},
        {"agent_task_begin", "{id: 'table-task', goal: '表', owner: " + js(kOwner) + "}", false, false},
        {"agent_task_snapshot", "{owner: " + js(kOwner) + "}", false, false},
        {"agent_approval_decide", "{taskId: 'table-task', callId: 'none', owner: " + js(kOwner) + ", allow: false}",
         false, false},
        {"agent_execute_tool",
         "{request: {taskId: 'table-task', callId: 't-1', name: 'fs.read', input: {path: " + inside +
             "}}, owner: " + js(kOwner) + "}",
         false, false},
        {"miniapp_execute_tool",
         "{request: {taskId: 'table-mini', callId: 't-2', name: 'fs.read', input: {path: " + inside +
             "}}, owner: " + js(kOwner) + ", folders: [], applications: []}",
         false, false},
        {"agent_task_end", "{id: 'table-task', owner: " + js(kOwner) + ", status: 'cancelled', result: null}", false,
         false},
        {"cloud_request", "{request: {method: 'GET', path: '/api/cloud/echo', headers: {}}}", true, false},
        {"cloud_multipart",
         "{request: {method: 'POST', path: '/api/cloud/echo', headers: {}, items: [{name: 'f', value: 'v'}]}}", true,
         false},
        {"browser_login", "{}", true, false},
        {"wms_connection", "{owner: " + js(kOwner) + ", operation: 'disconnect'}", false, false},
    };
    // One row for each page command, each once.
    std::multiset<std::string_view> row_names;
    for (const auto& row : rows) row_names.insert(row.name);
    ASSERT_EQ(row_names, std::multiset<std::string_view>(varn::config::testing::kPageCommands.begin(),
                                                         varn::config::testing::kPageCommands.end()));

    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    // A frame of another origin of the service host, for the origin refusals.
    run_in("main", R"(
      const f = document.createElement('iframe');
      f.src = )" + js(frame_origin + "/frame") +
                       R"(;
      document.body.append(f);
    )");
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);

    auto refusal = [](const std::string& name) { return "Command " + name + " not allowed by ACL"; };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string call = "return await S.invoke(" + js(row.name) + ", " + row.args + ");";
        Value allowed;
        if (row.dialog) {
            // The native dialog waits for the user: dismiss it until the call answers.
            std::string tag = "ev-" + std::to_string(next_eval++);
            run_in("main", "try { const v = await (async () => {" + call + "})(); await T.report({t: '" + tag +
                               "', v: v === undefined ? null : v}); } catch (e) { await T.report({t: '" + tag +
                               "', err: e}); }");
            wait_until(
                [&] {
                    if (find_report("main", tag)) return true;
                    run_capture({"xdotool", "key", "Escape"});
                    std::this_thread::sleep_for(400ms);
                    return find_report("main", tag).has_value();
                },
                kStepTimeout);
            allowed = wait_report("main", tag);
        } else {
            allowed = eval("main", call, 90s);
        }
        ASSERT_TRUE(allowed.is_object());
        if (allowed.contains("err")) {
            EXPECT_NE(allowed["err"].dump(), Value(refusal(row.name)).dump()) << allowed.dump();
        }

        const std::string refused_call = "return await S.invoke(" + js(row.name) + ", " + row.args + ");";
        if (!row.zorlet) {
            Value z = eval("zorlet", refused_call);
            EXPECT_EQ(z.value("err", ""), refusal(row.name)) << z.dump();
        }
        // The frame has no page interface: it posts the bridge's message by hand.
        Value f = eval(frame, "const h = window.webkit.messageHandlers.varnShell; return await h.postMessage(" +
                                  js(Value{{"k", ""}, {"c", row.name}, {"a", Value::object()}}.dump()) + ");");
        EXPECT_EQ(f.value("v", ""), "0" + Value(refusal(row.name)).dump()) << f.dump();
    }
    // What the allowed calls did where the result is plain to see.
    EXPECT_EQ(read_file(granted / "table.txt"), "table");
    EXPECT_NE(read_file(dir / "opened.txt").find(origin + "/from-table"), std::string::npos);
}

// A relay that takes the poll and never answers: the worker gives the
// request up after its time limit, reports the failed relay call, registers
// again and goes on polling; a job pushed afterwards runs and is delivered.
TEST_F(RoadE2E, StalledRelayPollEndsAndPollingGoesOn) {
    const std::string relay_failed = "桌面任务连接失败";
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    connect_worker();
    value_of("main", R"(window.__roadStatus = [];
      window.addEventListener('tarvo-native-status', (e) => window.__roadStatus.push(e.detail.text));
      return true;)");
    std::string answer =
        run_capture({"curl", "-ksS", "-X", "POST", "--data-binary",
                     Value{{"route", "poll"}, {"times", 1}, {"forToken", kToken}}.dump(), origin + "/__test/stall"});
    ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    ASSERT_TRUE(wait_until(
        [&] {
            Value r = relay_record();
            return r.is_object() && r["stalled"].size() == 1;
        },
        kStepTimeout))
        << relay_record().dump();

    // The stalled connection is held for a minute; the failure comes from
    // the worker's own limit well before, and polling resumes.
    Value texts = value_of("main", "const failed = " + js(relay_failed) + ", connected = " + js(kWorkerConnected) + R"(;
      const done = () => { const s = window.__roadStatus, i = s.indexOf(failed); return i >= 0 && s.indexOf(connected, i) > i; };
      await T.until(done, 40000);
      return window.__roadStatus;)",
                           45s);
    ASSERT_TRUE(texts.is_array()) << texts.dump();
    std::vector<std::string> seen;
    for (const auto& t : texts) seen.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    auto failed = std::find(seen.begin(), seen.end(), relay_failed);
    ASSERT_NE(failed, seen.end()) << texts.dump();
    EXPECT_NE(std::find(failed, seen.end(), kWorkerConnected), seen.end()) << texts.dump();

    const fs::path written = granted / "after-stall.txt";
    push_job(Value{{"job",
                    {{"task", {{"id", "road-stall"}, {"goal", kGoal}}},
                     {"call",
                      {{"taskId", "road-stall"},
                       {"callId", "c-after-stall"},
                       {"name", "fs.write"},
                       {"input", {{"path", written.string()}, {"content", "polling goes on"}}}}},
                     {"leaseId", "lease-after-stall"}}}});
    Value delivered = wait_delivery("c-after-stall");
    ASSERT_TRUE(delivered.is_object());
    EXPECT_TRUE(delivered["result"].value("success", false)) << delivered.dump();
    EXPECT_EQ(read_file(written), "polling goes on");
    EXPECT_EQ(relay_record()["stalled"].size(), 1u);
}

}  // namespace
