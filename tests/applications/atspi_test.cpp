// The application tools against a real GTK3 window over AT-SPI: granted,
// launched, listed, inspected and operated through the real script.
#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/texts.hpp"
#include "applications/testing_paths.hpp"
#include "applications/tools.hpp"
#include "support/wait.hpp"
#include "test_app.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace varn::applications {
namespace {

using testing::TempDir;
using testing::TestApp;
using namespace std::chrono_literals;

// Hashes the text's bytes with SHA-256 and base64-encodes the digest, the form the inspection
// reports as nameHash.
std::string base64_sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Each test starts with the copied fixture program granted to alice; every pid launch() records is
// killed in TearDown.
class AtspiApp : public ::testing::Test {
protected:
    // data holds the app's state (grant file and script); programs holds the copied fixture, and
    // the tests look for marker.txt there.
    TempDir data, programs;
    TestApp app{data.path()};
    std::string id;
    std::vector<std::uint32_t> started;

    void SetUp() override {
        // Skipped rather than failed without an X display or a session bus, since AT-SPI needs
        // both.
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs an X display and a D-Bus session (tools/test-env.sh)";
        // The dialog stubs answer choose_application: the pushed program is the one picked and the
        // pushed yes confirms it.
        auto program = testing::copy_program(kFixtureApp, programs.path() / "fixture-window");
        app.dialogs_.programs.push_back(program.string());
        app.dialogs_.answers.push_back(Dialogs::Choice::yes);
        auto grant = choose_application(app, "alice", "main");
        ASSERT_TRUE(grant) << grant.error();
        // The grant id is sent as appId in every tool call.
        id = (*grant)["id"];
    }
    void TearDown() override {
        // Kills every recorded pid with SIGKILL, including one a test has already killed; kill on
        // a pid that is gone just fails.
        for (auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    Result<json::Value> run(const std::string& tool, const json::Value& input, const std::string& task = "t1") {
        // Every tool runs as alice on task t1 unless a task is given, with a stop check that never
        // stops it.
        return testing::run_app_tool_on(app, "alice", task, testing::app_tool(tool), input, [] { return false; });
    }

    // Returns 0 after recording a failed expectation when the launch fails, so callers assert the
    // pid is nonzero.
    std::uint32_t launch() {
        auto launched = run("app.launch", {{"appId", id}});
        EXPECT_TRUE(launched) << launched.error();
        if (!launched) return 0;
        auto pid = (*launched)["processId"].get<std::uint32_t>();
        started.push_back(pid);
        return pid;
    }

    // The window appears on the accessibility bus a moment after the start.
    json::Value wait_for_window(std::uint32_t pid) {
        // last keeps the latest listing or its error for the failure message.
        std::string last;
        json::Value found = nullptr;
        // Each listing asks the whole bus, so it is not asked in a tight loop.
        const bool listed_it = varn::test::wait_for(
            [&] {
                auto listed = run("app.list", json::Value::object());
                last = listed ? json::dump(*listed) : listed.error();
                if (listed) {
                    // Only the first application in the listing is searched, since the fixture is
                    // the one program granted.
                    for (const auto& window : (*listed)["applications"][0]["windows"])
                        if (window["processId"] == pid) found = window;
                }
                // Waits 200 ms between listings that miss the window; the whole wait gives up
                // after 45 seconds.
                if (found.is_null()) std::this_thread::sleep_for(200ms);
                return !found.is_null();
            },
            45s);
        if (listed_it) return found;
        ADD_FAILURE() << "no window of process " << pid << ": " << last << "\n" << diagnose_listing();
        return nullptr;
    }

    // The script's own account of a failed listing (its exit status and
    // error output, which the tools do not pass on).
    std::string diagnose_listing() {
        // Builds a windows-mode request from the verified grant and runs the script directly with
        // it, to capture output the tools would hide.
        auto grant = find_verified_grant(app, "alice", id, true);
        if (!grant) return grant.error();
        json::Value request = {{"mode", "windows"},
                               {"exe", grant->path},
                               {"grantId", grant->id},
                               {"sha256", grant->sha256},
                               {"grantFile", app_grant_file_path(app, "alice")->string()}};
        auto script = data.path() / std::string(kScriptFileName);
        controlled_process::RunOptions options;
        // The request reaches the script as base64 of its JSON through options.input, not as an
        // argument.
        options.input = util::base64_encode(json::dump(request));
        auto run = controlled_process::run_controlled_process(
            std::string(kScriptInterpreter), {"-I", script.string()}, data.path().string(), [] { return false; },
            options);
        if (!run) return run.error();
        // Reports exit code, stop reason or "-", and both output streams in one line.
        return "exit " + std::to_string(run->exit_code) + " stop " +
               (run->stop_reason ? std::string(controlled_process::stop_reason_text(*run->stop_reason)) : "-") +
               " stdout [" + run->stdout_text + "] stderr [" + run->stderr_text + "]";
    }

    json::Value inspect(std::uint32_t pid) {
        auto inspected = run("app.inspect", {{"appId", id}, {"processId", pid}});
        EXPECT_TRUE(inspected) << inspected.error();
        return inspected ? *inspected : json::Value();
    }

    // Returns the first element of the given control type; an empty name matches any name, and
    // is_protected, when given, must match too. The pointer points into inspected and is only
    // valid while that value is unchanged.
    static const json::Value* find(const json::Value& inspected, const std::string& type, const std::string& name,
                                   std::optional<bool> is_protected = std::nullopt) {
        for (const auto& e : inspected["elements"]) {
            if (e["controlType"] != type) continue;
            if (!name.empty() && e["name"] != name) continue;
            if (is_protected && e["protected"] != *is_protected) continue;
            return &e;
        }
        return nullptr;
    }

    // Builds an app.act request from the observation id and the element's id; value is sent only
    // when one is given.
    Result<json::Value> act(const json::Value& inspected, const json::Value& element, const std::string& action,
                            std::optional<std::string> value = std::nullopt) {
        json::Value input = {{"appId", id},
                             {"observationId", inspected["observationId"]},
                             {"elementId", element["elementId"]},
                             {"action", action}};
        if (value) input["value"] = *value;
        return run("app.act", input);
    }
};

TEST_F(AtspiApp, ListInspectAndOperateTheWindow) {
    std::uint32_t pid = launch();
    ASSERT_NE(pid, 0u);
    json::Value window = wait_for_window(pid);
    ASSERT_FALSE(window.is_null());
    EXPECT_EQ(window["title"], "Fixture Window");

    json::Value seen = inspect(pid);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["title"], "Fixture Window");
    EXPECT_EQ(seen["processId"], pid);
    // 600 list items with long names do not fit into one reply: the walk
    // stops at the size budget, well before its 512 elements, and says so.
    EXPECT_EQ(seen["truncated"], true);
    const auto& elements = seen["elements"];
    ASSERT_GT(elements.size(), 10u);
    EXPECT_LT(elements.size(), 500u);
    EXPECT_LT(json::dump(seen).size(), 131072u);
    EXPECT_GT(json::dump(seen).size(), 100000u);
    // elementId is each element's position in the list (0, 1, 2, ...), and no runtimeId reaches
    // the caller, though the stored observation keeps one.
    for (std::size_t i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(elements[i]["elementId"], i);
        EXPECT_FALSE(elements[i].contains("runtimeId"));
    }

    // The password entry is the protected Edit: its name is replaced by a fixed placeholder whose
    // hash is reported, its value is empty, and setValue on it is refused.
    const json::Value* password = find(seen, "ControlType.Edit", "", true);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ((*password)["name"], "[受保护输入]");
    EXPECT_EQ((*password)["value"], "");
    EXPECT_EQ((*password)["nameHash"], base64_sha256("[受保护输入]"));
    EXPECT_EQ(act(seen, *password, "setValue", "x").error(), kProtectedOrDisabled);

    // The label is "Long " plus 30 copies of "label", 155 characters; the listing shows its first
    // 100 while nameHash covers all 155.
    std::string long_name = "Long ";
    for (int i = 0; i < 30; ++i) long_name += "label";
    const json::Value* long_button = find(seen, "ControlType.Button", long_name.substr(0, 100));
    ASSERT_NE(long_button, nullptr);
    EXPECT_EQ((*long_button)["nameHash"], base64_sha256(long_name));

    const json::Value* disabled = find(seen, "ControlType.Button", "Disabled Button");
    ASSERT_NE(disabled, nullptr);
    EXPECT_EQ((*disabled)["enabled"], false);

    const json::Value* entry = find(seen, "ControlType.Edit", "", false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["value"], "initial text");
    EXPECT_EQ((*entry)["setValue"], true);

    const json::Value* button = find(seen, "ControlType.Button", "Write Marker");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ((*button)["invoke"], true);
    // Invoke only reports that the effect still needs checking, so the test waits up to 5 seconds
    // for the marker the button writes.
    auto invoked = act(seen, *button, "invoke");
    ASSERT_TRUE(invoked) << invoked.error();
    EXPECT_EQ(*invoked,
              (json::Value{{"ok", true}, {"action", "invoke"}, {"processId", pid}, {"verificationRequired", true}}));
    auto marker = programs.path() / "marker.txt";
    EXPECT_TRUE(varn::test::wait_for([&] { return std::filesystem::exists(marker); }, 5s))
        << "the invoked button wrote no marker";
    EXPECT_EQ(testing::read_file(marker), "clicked\n");

    // The observation was used up; a fresh one sets the entry's text.
    EXPECT_EQ(act(seen, *entry, "setValue", "typed by the agent").error(), kObserveFirst);
    seen = inspect(pid);
    entry = find(seen, "ControlType.Edit", "", false);
    ASSERT_NE(entry, nullptr);
    auto set = act(seen, *entry, "setValue", "typed by the agent");
    ASSERT_TRUE(set) << set.error();
    // A third inspect reads the entry back to confirm the text was set.
    seen = inspect(pid);
    entry = find(seen, "ControlType.Edit", "", false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["value"], "typed by the agent");

    // A list item is selected through its list.
    const json::Value* item = nullptr;
    // Takes the first ListItem that offers select.
    for (const auto& e : seen["elements"])
        if (e["controlType"] == "ControlType.ListItem" && e["select"] == true) {
            item = &e;
            break;
        }
    ASSERT_NE(item, nullptr);
    auto selected = act(seen, *item, "select");
    EXPECT_TRUE(selected) << selected.error();
}

TEST_F(AtspiApp, ActAfterARestartIsRefused) {
    std::uint32_t first = launch();
    ASSERT_FALSE(wait_for_window(first).is_null());
    json::Value seen = inspect(first);
    const json::Value* button = find(seen, "ControlType.Button", "Write Marker");
    ASSERT_NE(button, nullptr);
    json::Value before = seen;
    // Keeps the start ticks stored with the first observation, to plant them in the second one
    // later.
    std::string old_ticks = (*observation_store(app.state()).map.lock())->at(seen["observationId"]).startTicks;

    ::kill(static_cast<pid_t>(first), SIGKILL);
    std::uint32_t second = launch();
    ASSERT_FALSE(wait_for_window(second).is_null());

    // The observed process is gone.
    EXPECT_EQ(act(seen, *button, "invoke").error(), "No such process (os error 3)");

    // Its id now naming the new instance of the same program (a reused
    // process id) is told apart by the start time.
    json::Value fresh = inspect(second);
    std::string fresh_id = fresh["observationId"];
    {
        auto map = observation_store(app.state()).map.lock();
        AppObservation& o = (*map)->at(fresh_id);
        EXPECT_NE(o.startTicks, old_ticks);
        // Giving the fresh observation the old start ticks makes it claim the earlier instance;
        // the act is then refused as a changed process and no marker is written.
        o.startTicks = old_ticks;
    }
    const json::Value* again = find(fresh, "ControlType.Button", "Write Marker");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(act(fresh, *again, "invoke").error(), "目标进程已变化，请重新观察");
    EXPECT_FALSE(std::filesystem::exists(programs.path() / "marker.txt"));
}

TEST_F(AtspiApp, TheScriptChecksTheElementAgainBeforeActing) {
    std::uint32_t pid = launch();
    ASSERT_FALSE(wait_for_window(pid).is_null());
    // The stored observation is what the act request is built from; an
    // element that no longer matches it is refused by the script.
    struct Case {
        const char* key;
        const char* value;
        const char* refusal;
    };
    // Each case spoils one field of the stored element the act request is built from; a runtimeId
    // that matches nothing gets its own refusal, while a wrong nameHash or controlType share one.
    for (Case c : {Case{"runtimeId", "no-such-element", "控件已消失或超出观察范围，请重新观察"},
                   Case{"nameHash", "AAAA", "控件内容已变化，请重新观察"},
                   Case{"controlType", "ControlType.Edit", "控件内容已变化，请重新观察"}}) {
        json::Value seen = inspect(pid);
        const json::Value* button = find(seen, "ControlType.Button", "Write Marker");
        ASSERT_NE(button, nullptr);
        {
            auto map = observation_store(app.state()).map.lock();
            // The stored element is found by the elementId index and edited under the lock, which
            // is released before act runs.
            auto& element = (*map)->at(seen["observationId"]).elements.at((*button)["elementId"].get<std::size_t>());
            element[c.key] = c.value;
        }
        EXPECT_EQ(act(seen, *button, "invoke").error(), c.refusal) << c.key;
    }
    // No case got through to the button, so it was never clicked.
    EXPECT_FALSE(std::filesystem::exists(programs.path() / "marker.txt"));
}

TEST_F(AtspiApp, RevokedGrantIsRefusedInsideTheScript) {
    std::uint32_t pid = launch();
    ASSERT_FALSE(wait_for_window(pid).is_null());
    // The native checks pass; the grant file then loses the grant before
    // the script reads it.
    auto grants = *load_app_grants(app, "alice");
    // A copy of the grants loses its control flag; the runner saves it just before starting the
    // script, so the native checks still saw the old grants.
    grants[0].control = false;
    AutomationRunner revoke_then_run = [&](App& a, const std::string& owner, json::Value request,
                                           const controlled_process::StopCheck& stop) {
        EXPECT_TRUE(save_app_grants(a, owner, grants));
        return run_app_automation_script(a, owner, std::move(request), stop);
    };
    // Inspect goes through revoke_then_run, so the grant file changes between the native checks
    // and the script's own check.
    auto inspected = testing::run_app_tool_on(
        app, "alice", "t1", AppTool::inspect, {{"appId", id}, {"processId", pid}}, [] { return false; },
        revoke_then_run);
    EXPECT_EQ(inspected.error(), "软件授权已撤销或已变化");
}

}  // namespace
}  // namespace varn::applications
