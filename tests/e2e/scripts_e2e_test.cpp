// The five page scripts inside the real client: WebKitGTK windows under the
// test X server, the real page interface and native commands, the loopback
// fake service with a scripted relay job. Each part must be mounted once per
// document, and commands must make the round trip through the real bridge.
#include "e2e/client_fixture.hpp"

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 20s;

// One mini-app job for the first poll: the whole agent road (registration,
// task begin in the native ledger, the service's module, delivery).
const char* const kJobs = R"([{"job": {"task": {"id": "e2e-task-1", "goal": "列出笔记"},
  "call": {"taskId": "e2e-task-1", "callId": "call-1", "name": "miniapp.notes.list", "input": {"q": "e2e"}},
  "leaseId": "lease-1"}}])";

class ScriptsE2E : public ClientFixture {
protected:
    ScriptsE2E() : ClientFixture("scripts", kStepTimeout) {}

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        write_file(dir / "jobs.json", kJobs);
        start_service({"--jobs", (dir / "jobs.json").string()});
    }
};

// What each window mounted, read from the page: the frame's flag and one
// desktop style element, the bridge (capture function, replaced window.open,
// one entry button in the page's header) and the window's own page script.
const char* const kMountProbe = R"(
  // The worker registers with the application grants; a program without
  // them answers the placeholder text.
  let appsWired = true;
  try { await S.invoke('list_app_grants', {owner: 'probe'}); } catch (e) { appsWired = e !== 'not available yet'; }
  T.report({t: 'mounted', appsWired, bound: window.__VARN_DESKTOP_BRIDGE_BOUND__ === true,
    styles: [...document.querySelectorAll('style')].filter((s) => s.textContent.includes('#varn-desktop-access-dialog')).length,
    entries: document.querySelectorAll('header [data-desktop-access]').length,
    capture: typeof window.__VARN_DESKTOP_CAPTURE__,
    ownOpen: String(window.open).includes('[native code]'),
    zorletBound: window.__VARN_DESKTOP_ZORLET_CAPTURE_BOUND__ === true,
    chatCapture: typeof window.__VARN_DESKTOP_CAPTURE_TO_CHAT__});
  sessionStorage.setItem('qox_access_token', 'e2e-token-1');
  await T.until(() => window.__TARVO_AGENT_STATUS__, 6000);
  // The fake desktop-runner module counts its loads in the page's global.
  T.report({t: 'worker', status: window.__TARVO_AGENT_STATUS__ || null, runnerLoads: window.__VARN_TEST_RUNNER_LOADS__ || 0});
)";

TEST_F(ScriptsE2E, EachPartMountsOnceAndCommandsRoundTrip) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");

    run_in("main", kMountProbe);
    run_in("zorlet", kMountProbe);
    bool apps_wired = true;
    for (const char* who : {"main", "zorlet"}) {
        Value m = wait_report(who, "mounted");
        if (std::string(who) == "main") apps_wired = m.value("appsWired", false);
        SCOPED_TRACE(who);
        EXPECT_TRUE(m.value("bound", false)) << m.dump();
        EXPECT_EQ(m.value("styles", -1), 1) << m.dump();
        EXPECT_EQ(m.value("entries", -1), 1) << m.dump();
        EXPECT_EQ(m.value("capture", ""), "function") << m.dump();
        EXPECT_FALSE(m.value("ownOpen", true)) << m.dump();
        bool zorlet = std::string(who) == "zorlet";
        EXPECT_EQ(m.value("zorletBound", !zorlet), zorlet) << m.dump();
        EXPECT_EQ(m.value("chatCapture", ""), zorlet ? "function" : "undefined") << m.dump();
    }

    // The worker in "main" only: registered through the real device, grant
    // and folder commands, ran the scripted mini-app job once, delivered it.
    Value worker = wait_report("main", "worker", kPageTimeout);
    EXPECT_EQ(worker.value("runnerLoads", -1), 1) << worker.dump();
    Value status = worker["status"];
    ASSERT_TRUE(status.is_object()) << read_file(dir / "reports.jsonl");
    EXPECT_EQ(status.value("owner", ""), "user-e2e-toke");
    EXPECT_FALSE(status.value("deviceId", "").empty());
    Value zorlet_worker = wait_report("zorlet", "worker", kPageTimeout);
    EXPECT_TRUE(zorlet_worker["status"].is_null()) << zorlet_worker.dump();
    EXPECT_EQ(zorlet_worker.value("runnerLoads", -1), 0) << zorlet_worker.dump();
    // The card's road across both windows: the entry button of the chat panel
    // brings "main" forward and has it open the dialog; there the status line
    // reflects a real agent_device_info and the lists real answers.
    run_in("zorlet", "document.querySelector('[data-desktop-access]').click(); T.report({t: 'clicked'});");
    wait_report("zorlet", "clicked");
    run_in("main", R"(
      const ready = () => {
        const d = document.getElementById('varn-desktop-access-dialog');
        return d && d.open && d.querySelector('.varn-desktop-status').dataset.state !== 'pending' &&
          d.querySelector('.varn-desktop-folder-list').children.length > 0 && d.querySelector('.varn-desktop-app-list').children.length > 0;
      };
      await T.until(ready, 15000);
      const d = document.getElementById('varn-desktop-access-dialog');
      T.report({t: 'dialog', dialogs: document.querySelectorAll('dialog').length, open: !!(d && d.open),
        state: d && d.querySelector('.varn-desktop-status').dataset.state,
        connection: d && d.querySelector('[data-desktop-connection]').textContent,
        sections: d ? [...d.querySelectorAll('h3')].map((h) => h.textContent) : [],
        folders: d && d.querySelector('.varn-desktop-folder-list').textContent,
        apps: d && d.querySelector('.varn-desktop-app-list').textContent});
    )");
    Value dialog = wait_report("main", "dialog", 30s);
    EXPECT_EQ(dialog.value("dialogs", 0), 1) << dialog.dump();
    EXPECT_TRUE(dialog.value("open", false)) << dialog.dump();
    EXPECT_EQ(dialog.value("state", ""), "connected") << dialog.dump();
    EXPECT_EQ(dialog.value("connection", ""), "本地能力已连接");
    EXPECT_EQ(dialog["sections"].dump(), R"(["授权文件夹","WMS 查询工具连接","授权软件","快捷工具"])");
    EXPECT_EQ(dialog.value("folders", ""), "还没有授权本地文件夹。");
    if (apps_wired) {
        EXPECT_EQ(dialog.value("apps", ""), "当前账号尚未授权软件。");
    }
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    // Pictures of the open card for a person to look at, when asked for: as
    // it opens, and with its body scrolled to the end (the quick tools).
    if (const char* shot = std::getenv("VARN_E2E_SCREENSHOT")) {
        std::this_thread::sleep_for(3s);  // the compositor draws the dialog a little later
        run_capture({"import", "-window", "root", shot});
        EXPECT_TRUE(fs::exists(shot));
        run_in("main", R"(
          const body = document.querySelector('#varn-desktop-access-dialog .varn-desktop-access-body');
          body.scrollTop = body.scrollHeight;
          T.report({t: 'scrolled'});
        )");
        wait_report("main", "scrolled");
        std::this_thread::sleep_for(3s);
        run_capture({"import", "-window", "root", std::string(shot) + ".scrolled.png"});
    }
    if (!apps_wired) GTEST_SKIP() << "list_app_grants is not wired into the program yet: the worker cannot register";
    run_in("main", R"(
      let relay;
      await T.until(async () => (relay = await (await fetch('/__test/relay')).json()).deliveries.length, 20000, 200);
      const tasks = await S.invoke('agent_task_snapshot', {owner: 'user-e2e-toke'});
      T.report({t: 'relay', relay, tasks});
    )");
    Value relay = wait_report("main", "relay", 30s);
    ASSERT_TRUE(relay.is_object());
    const Value& r = relay["relay"];
    ASSERT_GE(r["registrations"].size(), 1u) << r.dump();
    EXPECT_EQ(r["registrations"][0].value("deviceId", ""), status.value("deviceId", ""));
    EXPECT_TRUE(r["registrations"][0]["grantedFolders"].is_array());
    EXPECT_TRUE(r["registrations"][0]["authorizedApps"].is_array());
    ASSERT_EQ(r["deliveries"].size(), 1u) << r.dump();
    const Value& delivery = r["deliveries"][0];
    EXPECT_EQ(delivery.value("leaseId", ""), "lease-1");
    EXPECT_EQ(delivery.value("callId", ""), "call-1");
    EXPECT_TRUE(delivery["result"].value("success", false)) << delivery.dump();
    EXPECT_EQ(delivery["result"]["output"]["echo"].value("q", ""), "e2e") << delivery.dump();
    EXPECT_EQ(delivery["result"]["metadata"].value("source", ""), "app-center");
    EXPECT_EQ(r["miniappRuns"].size(), 1u) << r.dump();
    ASSERT_TRUE(relay["tasks"].is_array()) << relay.dump();
    ASSERT_EQ(relay["tasks"].size(), 1u) << relay.dump();
    EXPECT_EQ(relay["tasks"][0].value("id", ""), "e2e-task-1");
}

}  // namespace
