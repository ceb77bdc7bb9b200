/*
 * Drives the application tools (app.list, app.inspect, app.act, app.launch) through a fixture that
 * stands in for the accessibility script, so each test sees the requests the tools send and picks
 * the replies. Grants are made by copying the ELF probe into a temporary folder and answering the
 * chooser dialog. The fixture's `now` is the observation store's clock, so tests age observations
 * by changing it. An inspect stores an observation that a later act must name and then uses up;
 * the tests pin down element numbering, expiry, task binding, store size and reply checks. The
 * launch tests read the started probe's own report.
 */
#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/texts.hpp"
#include "applications/testing_paths.hpp"
#include "applications/tools.hpp"
#include "support/wait.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace varn::applications {
namespace {

using testing::TempDir;
using testing::TestApp;
using Choice = Dialogs::Choice;

// One element as the script reports it. The name is folded into nameHash and runtimeId, so an act
// request shows which element it was resolved to: elementId 1 of an inspect of "a" and "b" goes
// out as "rt-b" and "hash-b".
json::Value script_element(const std::string& name) {
    return {{"nameHash", "hash-" + name},
            {"value", ""},
            {"runtimeId", "rt-" + name},
            {"name", name},
            {"controlType", "ControlType.Button"},
            {"enabled", true},
            {"protected", false},
            {"invoke", true},
            {"setValue", false},
            {"select", false}};
}

// The tools with a stand-in for the accessibility script: it records the
// requests and answers what the test put in.
struct ToolsFixture {
    // `data` is the app's data folder; `programs` holds the copied programs that grants point at.
    TempDir data, programs;
    TestApp app{data.path()};
    // Every request the tools handed to the script, in order, so tests can check how many runs
    // happened and what each one carried.
    std::vector<json::Value> requests;
    // The script's reply. Tests may replace it. The default reply depends on the request's mode:
    // "windows" gives one window, "inspect" gives two elements, and any other mode echoes the
    // action as a successful act.
    std::function<Result<json::Value>(const json::Value&)> answer =
        [](const json::Value& request) -> Result<json::Value> {
        // Process 7 with startTicks "99" is the identity that a later act must send back.
        if (request["mode"] == "windows")
            return json::Value{
                {"ok", true},
                {"windows", json::Value::array({{{"processId", 7}, {"title", "T"}, {"startTicks", "99"}}})}};
        if (request["mode"] == "inspect")
            return json::Value{{"ok", true},
                               {"processId", 7},
                               {"startTicks", "99"},
                               {"title", "T"},
                               {"elements", json::Value::array({script_element("a"), script_element("b")})},
                               {"truncated", false}};
        // The reply for every other mode, such as "act". The test then checks that this body
        // passes through unchanged.
        return json::Value{
            {"ok", true}, {"action", request["action"]}, {"processId", 7}, {"verificationRequired", true}};
    };
    // Time as the observation store sees it. Tests add to it to age observations; 120000 is still
    // accepted and 120001 is too old.
    std::uint64_t now = 1'000'000;

    ToolsFixture() {
        // Points the store's clock at `now`, so expiry depends only on what the test adds and not
        // on wall time.
        observation_store(app.state()).clock = [this] { return now; };
    }

    // Copies the probe under `name` and queues both that path and the dialog answer for the
    // chooser, then returns the new grant's id. With Choice::no the grant lists canControl false
    // and the script is never run for it, but it can still be launched.
    std::string grant(const std::string& name, Choice answer_) {
        auto path = testing::copy_program(kElfProgram, programs.path() / name);
        app.dialogs_.programs.push_back(path.string());
        app.dialogs_.answers.push_back(answer_);
        return (*choose_application(app, "alice", "main"))["id"];
    }
    // Runs one tool as user "alice" in `task`. `stopped` is what the task's stop check reports.
    Result<json::Value> run(const std::string& tool, const json::Value& input, const std::string& task = "t1",
                            bool stopped = false) {
        // This runner replaces the real script call: it records the request and returns `answer`,
        // so no accessibility backend is needed.
        AutomationRunner runner = [this](App&, const std::string&, json::Value request,
                                         const controlled_process::StopCheck&) {
            requests.push_back(request);
            return answer(request);
        };
        return testing::run_app_tool_on(
            app, "alice", task, testing::app_tool(tool), input, [stopped] { return stopped; }, runner);
    }
    // How many observations the store holds now. The map is read under its lock.
    std::size_t stored() { return (*observation_store(app.state()).map.lock())->size(); }
};

// With no grant made yet there is no grant file, and the listing is simply empty rather than an
// error.
TEST(AppTools, ListWithoutGrantFile) {
    ToolsFixture f;
    auto listed = f.run("app.list", json::Value::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (json::Value{{"applications", json::Value::array()}}));
}

// Three grants in order: one without control, one with control, and one whose file is changed
// after granting. The listing keeps that order.
TEST(AppTools, ListRunsTheScriptOnlyForGrantsWithControl) {
    ToolsFixture f;
    std::string open_id = f.grant("opener", Choice::no);
    std::string ctl_id = f.grant("controlled", Choice::yes);
    std::string changed_id = f.grant("changed", Choice::yes);
    // Appending bytes changes the file's hash, so this grant no longer matches the program on
    // disk.
    std::ofstream(f.programs.path() / "changed", std::ios::app) << "update";

    auto listed = f.run("app.list", json::Value::object());
    ASSERT_TRUE(listed) << listed.error();
    const auto& apps = (*listed)["applications"];
    // Only the controlled grant gets windows and no error. The changed one reports kProgramChanged
    // with an empty window list, and the opener carries neither field.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0]["appId"], open_id);
    EXPECT_EQ(apps[0]["canControl"], false);
    EXPECT_FALSE(apps[0].contains("windows"));
    EXPECT_FALSE(apps[0].contains("observationError"));
    EXPECT_EQ(apps[1]["appId"], ctl_id);
    EXPECT_EQ(apps[1]["windows"].size(), 1u);
    EXPECT_FALSE(apps[1].contains("observationError"));
    EXPECT_EQ(apps[1]["executable"], std::filesystem::canonical(f.programs.path() / "controlled").string());
    EXPECT_EQ(apps[2]["appId"], changed_id);
    EXPECT_EQ(apps[2]["windows"], json::Value::array());
    EXPECT_EQ(apps[2]["observationError"], kProgramChanged);

    // One script run in all. The opener is skipped because it lacks control, and the changed
    // program is refused before any run.
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_EQ(
        f.requests[0],
        (json::Value{
            {"mode", "windows"}, {"exe", apps[1]["executable"]}, {"grantId", ctl_id}, {"sha256", apps[1]["sha256"]}}));

    // A failing listing goes into the item, not the answer.
    f.answer = [](const json::Value&) -> Result<json::Value> { return std::unexpected(std::string("boom")); };
    // A script error becomes observationError on the item, while the listing as a whole still
    // succeeds.
    listed = f.run("app.list", json::Value::object());
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["applications"][1]["observationError"], "boom");
}

TEST(AppTools, StoppedTaskRunsNothing) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    // A task that is already stopped is refused with kTaskStopped before the script is called, so
    // nothing is recorded.
    EXPECT_EQ(f.run("app.inspect", {{"appId", id}, {"processId", 7}}, "t1", true).error(), kTaskStopped);
    EXPECT_TRUE(f.requests.empty());
}

// Without a processId, inspect falls back to the "windows" listing and returns it. There is
// nothing to act on, so the store stays empty.
TEST(AppTools, InspectWithoutProcessAnswersTheListingAndStoresNothing) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    auto reply = f.run("app.inspect", {{"appId", id}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["windows"][0]["processId"], 7);
    EXPECT_TRUE(f.requests[0]["processId"].is_null());
    EXPECT_EQ(f.requests[0]["mode"], "windows");
    EXPECT_EQ(f.stored(), 0u);
}

// Element ids are positions in the reply (0 and 1). The script's runtimeId is held back in the
// store, and the answer carries a 64-character observationId in its place.
TEST(AppTools, InspectNumbersElementsAndActUsesTheObservationUp) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    auto inspected = f.run("app.inspect", {{"appId", id}, {"processId", 7}});
    ASSERT_TRUE(inspected) << inspected.error();
    const auto& elements = (*inspected)["elements"];
    ASSERT_EQ(elements.size(), 2u);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(elements[i]["elementId"], i);
        EXPECT_FALSE(elements[i].contains("runtimeId"));
    }
    EXPECT_EQ((*inspected)["title"], "T");
    EXPECT_EQ((*inspected)["truncated"], false);
    EXPECT_EQ((*inspected)["processId"], 7);
    std::string observation = (*inspected)["observationId"];
    EXPECT_EQ(observation.size(), 64u);
    EXPECT_EQ(f.requests.back()["mode"], "inspect");
    EXPECT_EQ(f.requests.back()["processId"], 7);

    // elementId 1 picks the second element, so the act request carries "rt-b", "hash-b" and the
    // startTicks "99" recorded by the inspect. A missing value is sent as null.
    json::Value act = {{"appId", id}, {"observationId", observation}, {"elementId", 1}, {"action", "invoke"}};
    auto acted = f.run("app.act", act);
    ASSERT_TRUE(acted) << acted.error();
    EXPECT_EQ(*acted,
              (json::Value{{"ok", true}, {"action", "invoke"}, {"processId", 7}, {"verificationRequired", true}}));
    EXPECT_EQ(f.requests.back(), (json::Value{{"mode", "act"},
                                              {"exe", f.requests.back()["exe"]},
                                              {"grantId", id},
                                              {"sha256", f.requests.back()["sha256"]},
                                              {"processId", 7},
                                              {"startTicks", "99"},
                                              {"runtimeId", "rt-b"},
                                              {"expectedNameHash", "hash-b"},
                                              {"expectedType", "ControlType.Button"},
                                              {"action", "invoke"},
                                              {"value", nullptr}}));
    // The same observation a second time is refused, because a successful act uses it up.
    EXPECT_EQ(f.run("app.act", act).error(), kObserveFirst);
}

// An observation may be acted on 120000 clock units after it was taken but not 120001, and only by
// the task that took it.
TEST(AppTools, ActAgeAndTaskRules) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    auto observe = [&] {
        return std::string((*f.run("app.inspect", {{"appId", id}, {"processId", 7}}))["observationId"]);
    };
    auto act = [&](const std::string& obs) {
        return json::Value{{"appId", id}, {"observationId", obs}, {"elementId", 0}, {"action", "invoke"}};
    };
    std::string first = observe();
    f.now += 120000;
    EXPECT_TRUE(f.run("app.act", act(first)));

    std::string second = observe();
    f.now += 120001;
    EXPECT_EQ(f.run("app.act", act(second)).error(), kObservationExpired);

    std::string third = observe();
    // Another task naming this observation gets the same error as an expired one.
    EXPECT_EQ(f.run("app.act", act(third), "t2").error(), kObservationExpired);
    // A refused act leaves the observation in place.
    EXPECT_TRUE(f.run("app.act", act(third), "t1"));
}

// A failed act uses up its observation too, so a retry has to inspect again.
TEST(AppTools, FailedActStillUsesTheObservationUp) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    std::string obs = (*f.run("app.inspect", {{"appId", id}, {"processId", 7}}))["observationId"];
    f.answer = [](const json::Value&) -> Result<json::Value> {
        return std::unexpected(std::string(kAutomationStopped));
    };
    json::Value act = {{"appId", id}, {"observationId", obs}, {"elementId", 0}, {"action", "invoke"}};
    EXPECT_EQ(f.run("app.act", act).error(), kAutomationStopped);
    EXPECT_EQ(f.run("app.act", act).error(), kObserveFirst);
}

// The clock moves one step per round, so no two inspections share a time. The store never goes
// over its limit.
TEST(AppTools, StoreNeverHoldsMoreThanItsLimit) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        f.now += 1;
        ids.push_back((*f.run("app.inspect", {{"appId", id}, {"processId", 7}}))["observationId"]);
        EXPECT_LE(f.stored(), observation_store_limit);
    }
    // The 129th inspection emptied the store before storing its own.
    json::Value act = {{"appId", id}, {"observationId", ids[0]}, {"elementId", 0}, {"action", "invoke"}};
    // The first observation was dropped when the store was cleared. Inspections 1 to 128 fill the
    // store, the 129th clears it and stores one, so after 200 inspections 200 - 128 = 72 remain.
    EXPECT_EQ(f.run("app.act", act).error(), kObserveFirst);
    EXPECT_EQ(f.stored(), 200u - 128u);
}

TEST(AppTools, InspectRepliesThatCannotBeStored) {
    ToolsFixture f;
    std::string id = f.grant("app", Choice::yes);
    struct Case {
        json::Value reply;
        std::string_view error;
    };
    // A reply without elements, or with elements that are not an array of element objects, gives
    // kElementsInvalid. A startTicks that is missing or not a string gives
    // kProcessIdentityInvalid, even when the elements are a valid empty array.
    const Case cases[] = {
        {{{"ok", true}, {"startTicks", "1"}}, kElementsInvalid},
        {{{"ok", true}, {"startTicks", "1"}, {"elements", json::Value::object()}}, kElementsInvalid},
        {{{"ok", true}, {"startTicks", "1"}, {"elements", json::Value::array({1})}}, kElementsInvalid},
        {{{"ok", true}, {"startTicks", 1}, {"elements", json::Value::array()}}, kProcessIdentityInvalid},
        {{{"ok", true}, {"elements", json::Value::array()}}, kProcessIdentityInvalid},
    };
    for (const Case& c : cases) {
        f.answer = [&](const json::Value&) -> Result<json::Value> { return c.reply; };
        EXPECT_EQ(f.run("app.inspect", {{"appId", id}, {"processId", 7}}).error(), c.error) << c.reply.dump();
    }
    // None of the refused replies left an observation behind.
    EXPECT_EQ(f.stored(), 0u);

    // Without title and truncated the answer carries nulls.
    f.answer = [](const json::Value&) -> Result<json::Value> {
        return json::Value{{"ok", true}, {"startTicks", "1"}, {"elements", json::Value::array()}};
    };
    auto reply = f.run("app.inspect", {{"appId", id}, {"processId", 7}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE((*reply)["title"].is_null());
    EXPECT_TRUE((*reply)["truncated"].is_null());
}

// Choice::no is enough here, because launching does not need control. The probe writes
// launched.txt in its working folder, which tells the test how it was started.
TEST(AppTools, LaunchRunsTheVerifiedFileInItsFolderAndLeavesNoZombie) {
    ToolsFixture f;
    std::string id = f.grant("probe", Choice::no);
    auto launched = f.run("app.launch", {{"appId", id}});
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ((*launched)["launched"], true);
    EXPECT_EQ((*launched)["verificationRequired"], true);
    EXPECT_GT((*launched)["processId"].get<std::uint64_t>(), 0u);

    auto marker = f.programs.path() / "launched.txt";
    EXPECT_TRUE(varn::test::wait_for([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)))
        << "the launched program wrote nothing";
    std::string got = testing::read_file(marker);
    // No arguments beyond the program, the grant's folder as working directory, and stdin on the
    // null device.
    EXPECT_NE(got.find("argc=1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("cwd=" + std::filesystem::canonical(f.programs.path()).string() + "\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find("stdin_null=1\n"), std::string::npos) << got;
    // A session of its own, apart from the desktop's.
    EXPECT_EQ(got.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("sid="), std::string::npos) << got;
    // The desktop itself has no child left to reap.
    errno = 0;
    // The launched child was not left for this process to reap: waitpid finds no children at all
    // and fails with ECHILD.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // Launching never calls the script, and a processId in the input is refused.
    EXPECT_TRUE(f.requests.empty());
    EXPECT_EQ(f.run("app.launch", {{"appId", id}, {"processId", 1}}).error(), kLaunchTakesNoProcess);
    // The probe may still be running, and a running program cannot be opened
    // for writing: put a changed copy in its place instead.
    auto probe = f.programs.path() / "probe";
    // A rename swaps in a new file without writing to the probe's file, which may still be
    // running. Owner rwx permissions keep the copy runnable.
    testing::write_file(f.programs.path() / "probe.new", testing::read_file(probe) + "x");
    std::filesystem::permissions(f.programs.path() / "probe.new", std::filesystem::perms::owner_all);
    std::filesystem::rename(f.programs.path() / "probe.new", probe);
    auto changed = f.run("app.launch", {{"appId", id}});
    ASSERT_FALSE(changed) << "a changed program was launched";
    EXPECT_EQ(changed.error(), kProgramChanged);
}

// The run launches the very file that the policy verified for the call, held
// open since: a program put in its place in between is not what starts.
TEST(AppTools, LaunchRunsTheFileItsPolicyVerifiedNotOneSwappedInSince) {
    // First runs only the policy step, which verifies the grant and returns it in `verified` while
    // the verdict asks for confirmation. Then the file on disk is replaced before the run.
    ToolsFixture f;
    const std::string id = f.grant("probe", Choice::no);
    std::optional<VerifiedGrant> verified;
    const AppToolInput input{AppInput{id, std::nullopt}};
    ASSERT_TRUE(app_tool_policy(f.app, "alice", "t1", AppTool::launch, input, &verified).asks());
    ASSERT_TRUE(verified);
    // A program that records nothing where the probe would.
    auto probe = f.programs.path() / "probe";
    testing::copy_program("/bin/true", f.programs.path() / "probe.new");
    std::filesystem::rename(f.programs.path() / "probe.new", probe);

    // The run is given the earlier verification. The marker appears only if the probe started,
    // since /bin/true writes no marker.
    auto launched = run_app_tool(f.app, "alice", "t1", AppTool::launch, input, &*verified, [] { return false; });
    ASSERT_TRUE(launched) << launched.error();
    const auto marker = f.programs.path() / "launched.txt";
    EXPECT_TRUE(varn::test::wait_for([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)))
        << "the verified probe did not start within 10 s";
    // Without that call's check, the swapped file is judged as it is now.
    EXPECT_EQ(
        testing::run_app_tool_on(f.app, "alice", "t1", AppTool::launch, {{"appId", id}}, [] { return false; }).error(),
        kProgramChanged);
}

}  // namespace
}  // namespace varn::applications
