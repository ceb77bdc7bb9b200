/*
 * Tests validate_app_act, the observation store's pruning and element numbering, and
 * app_tool_policy's verdicts for the four app tools. StoreFixture holds one observation, "obs",
 * whose six elements each trigger a different refusal, and swaps the store's clock for a field so
 * a case ages it by raising now. The policy table grants two programs through the scripted
 * dialogs, one with control and one open-only. It then stores an observation for the control grant
 * and judges each call through judge_app_tool, as the runtime would.
 */
#include "applications/grants.hpp"
#include "applications/observation_store.hpp"
#include "applications/policy.hpp"
#include "applications/texts.hpp"
#include "applications/testing_paths.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

namespace varn::applications {
namespace {

using testing::TempDir;
using testing::TestApp;

// Builds one element record of ten keys; the five flags choose what the element allows.
json::Value element(bool enabled, bool is_protected, bool invoke, bool set_value, bool select) {
    return {{"nameHash", "h"},
            {"value", ""},
            {"runtimeId", "r"},
            {"name", "n"},
            {"controlType", "ControlType.Button"},
            {"enabled", enabled},
            {"protected", is_protected},
            {"invoke", invoke},
            {"setValue", set_value},
            {"select", select}};
}

struct StoreFixture {
    ObservationStore store;
    std::uint64_t now = 1'000'000;
    StoreFixture() {
        // The clock reads this fixture's now through this, so a fixture must be used where it was
        // built.
        store.clock = [this] { return now; };
        json::Value odd = element(true, false, true, true, true);
        // Only a real boolean true counts as enabled: a missing key or the text "true" must both
        // refuse.
        odd.erase("enabled");
        json::Value text_enabled = element(true, false, true, true, true);
        text_enabled["enabled"] = "true";
        // Stamped at the fixture's starting time, so an untouched fixture checks at age zero.
        AppObservation o{1'000'000,
                         "alice",
                         "task-1",
                         "app-1",
                         "42",
                         {element(true, false, true, true, true),     // 0: everything
                          element(true, true, true, true, true),      // 1: password field
                          element(false, false, true, true, true),    // 2: disabled
                          odd,                                        // 3: "enabled" missing
                          text_enabled,                               // 4: "enabled" not a boolean
                          element(true, false, false, false, true)},  // 5: select only
                         7};
        (**store.map.lock())["obs"] = o;
    }
    // Owner and task default to the observation's own, so only cases that vary them are refused
    // for it.
    Result<AppObservation> check(ActInput input, const std::string& owner = "alice",
                                 const std::string& task = "task-1") {
        return validate_app_act(store, owner, task, input);
    }
};

// Defaults target the stored observation "obs" of "app-1".
ActInput act(std::uint64_t element_id, std::string action, std::optional<std::string> value = std::nullopt,
             std::string app = "app-1", std::string observation = "obs") {
    return ActInput{std::move(app), std::move(observation), element_id, std::move(action), std::move(value)};
}

// Order of refusals: age over 120000 ms, or another task, owner or program, all give
// kObservationExpired; an unknown id gives kObserveFirst; elementId must be below the element
// count (6); protected or disabled elements refuse before the action is looked at; action names
// are exact-case. setValue needs text of at most 4000 bytes: 1334 three-byte characters make 4002.
// The other actions must carry no text, not even an empty one.
TEST(AppActValidation, Table) {
    struct Case {
        const char* what;
        std::uint64_t age_ms;
        std::string owner;
        std::string task;
        ActInput input;
        std::optional<std::string_view> refusal;
    };
    const Case cases[] = {
        {"fresh invoke", 0, "alice", "task-1", act(0, "invoke"), std::nullopt},
        {"exactly 120000 ms", 120000, "alice", "task-1", act(0, "invoke"), std::nullopt},
        {"120001 ms", 120001, "alice", "task-1", act(0, "invoke"), kObservationExpired},
        {"another task", 0, "alice", "task-2", act(0, "invoke"), kObservationExpired},
        {"another owner", 0, "bob", "task-1", act(0, "invoke"), kObservationExpired},
        {"another program", 0, "alice", "task-1", act(0, "invoke", std::nullopt, "app-2"), kObservationExpired},
        {"unknown observation", 0, "alice", "task-1", act(0, "invoke", std::nullopt, "app-1", "nope"), kObserveFirst},
        {"elementId = count", 0, "alice", "task-1", act(6, "invoke"), kElementIdInvalid},
        {"password field", 0, "alice", "task-1", act(1, "Invoke"), kProtectedOrDisabled},
        {"disabled", 0, "alice", "task-1", act(2, "nonsense"), kProtectedOrDisabled},
        {"enabled missing", 0, "alice", "task-1", act(3, "invoke"), kProtectedOrDisabled},
        {"enabled as text", 0, "alice", "task-1", act(4, "invoke"), kProtectedOrDisabled},
        {"action case", 0, "alice", "task-1", act(0, "Invoke"), kActionUnsupported},
        {"unknown action", 0, "alice", "task-1", act(0, "click"), kActionUnsupported},
        {"unsupported by control", 0, "alice", "task-1", act(5, "invoke"), kActionUnsupported},
        {"select supported", 0, "alice", "task-1", act(5, "select"), std::nullopt},
        {"setValue 4000 bytes", 0, "alice", "task-1", act(0, "setValue", std::string(4000, 'x')), std::nullopt},
        {"setValue empty", 0, "alice", "task-1", act(0, "setValue", std::string()), std::nullopt},
        {"setValue 4001 bytes", 0, "alice", "task-1", act(0, "setValue", std::string(4001, 'x')), kValueInvalid},
        {"setValue 1334 three-byte characters", 0, "alice", "task-1",
         act(0, "setValue",
             [] {
                 std::string s;
                 for (int i = 0; i < 1334; ++i) s += "字";
                 return s;
             }()),
         kValueInvalid},
        {"setValue without text", 0, "alice", "task-1", act(0, "setValue"), kValueInvalid},
        {"invoke with empty text", 0, "alice", "task-1", act(0, "invoke", std::string()), kValueInvalid},
        {"select with text", 0, "alice", "task-1", act(5, "select", std::string("x")), kValueInvalid},
    };
    for (const Case& c : cases) {
        StoreFixture f;
        // Advancing the clock by the case's age ages the observation by that much.
        f.now += c.age_ms;
        auto result = f.check(c.input, c.owner, c.task);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_EQ(result->processId, 7u);
            EXPECT_EQ(result->elements.size(), 6u);
        }
        // A check never uses the observation up.
        EXPECT_EQ((*f.store.map.lock())->size(), 1u) << c.what;
    }
}

TEST(AppActValidation, ClockBeforeTheObservationCountsAsAgeZero) {
    StoreFixture f;
    f.now = 5;
    // A clock at 5, earlier than the stamp at 1'000'000, counts as age zero rather than wrapping
    // to a huge age.
    EXPECT_TRUE(f.check(act(0, "invoke")));
}

TEST(AppActValidation, PoisonedStore) {
    StoreFixture f;
    f.store.map.poison_for_test();
    // A poisoned lock gives kObservationsUnavailable instead of a verdict.
    EXPECT_EQ(f.check(act(0, "invoke")).error(), kObservationsUnavailable);
}

TEST(ObservationStoreRules, PruningDropsExpiredAndEmptiesAFullStore) {
    ObservationMap map;
    const std::uint64_t now = 10'000'000;
    map["old"] = AppObservation{now - 120001, "a", "t", "x", "1", {}, 1};
    map["edge"] = AppObservation{now - 120000, "a", "t", "x", "1", {}, 1};
    map["future"] = AppObservation{now + 5, "a", "t", "x", "1", {}, 1};
    // Only entries older than 120000 ms go: "edge" at exactly 120000 and "future" stay.
    prune_expired_observations(map, now);
    EXPECT_EQ(map.count("old"), 0u);
    EXPECT_EQ(map.count("edge"), 1u);
    EXPECT_EQ(map.count("future"), 1u);

    for (int i = 0; i < 127; ++i) map["n" + std::to_string(i)] = AppObservation{now, "a", "t", "x", "1", {}, 1};
    ASSERT_EQ(map.size(), 129u);
    // With 129 entries none are expired, yet pruning empties the whole store; the 127 added next
    // are left alone.
    prune_expired_observations(map, now);
    EXPECT_TRUE(map.empty());

    for (int i = 0; i < 127; ++i) map["n" + std::to_string(i)] = AppObservation{now, "a", "t", "x", "1", {}, 1};
    prune_expired_observations(map, now);
    EXPECT_EQ(map.size(), 127u);
}

TEST(ObservationStoreRules, NumberingDropsRuntimeIdsAndCountsFromZero) {
    auto numbered = number_elements({element(true, false, true, false, false), element(true, false, false, true, false),
                                     element(true, false, false, false, true)});
    ASSERT_EQ(numbered.size(), 3u);
    for (std::size_t i = 0; i < numbered.size(); ++i) {
        EXPECT_FALSE(numbered[i].contains("runtimeId"));
        // Ids are the elements' positions from zero; runtimeId is swapped for elementId, so each
        // still has ten keys.
        EXPECT_EQ(numbered[i]["elementId"], i);
        EXPECT_EQ(numbered[i].size(), 10u);
    }
}

TEST(AppToolPolicy, Table) {
    TempDir data, programs;
    TestApp app(data.path());
    auto control = testing::copy_program(kElfProgram, programs.path() / "ctl");
    auto open_only = testing::copy_program(kElfProgram, programs.path() / "open");
    // The first choose takes ctl and yes (control), the second open and no (open-only), in queue
    // order.
    app.dialogs_.programs = {control.string(), open_only.string()};
    app.dialogs_.answers = {Dialogs::Choice::yes, Dialogs::Choice::no};
    std::string ctl_id = (*choose_application(app, "alice", "main"))["id"];
    std::string open_id = (*choose_application(app, "alice", "main"))["id"];
    auto& store = observation_store(app.state());
    std::uint64_t now = 50'000'000;
    store.clock = [&] { return now; };
    (**store.map.lock())["obs"] =
        AppObservation{now, "alice", "t1", ctl_id, "1", {element(true, false, true, true, false)}, 9};

    struct Case {
        std::string tool;
        json::Value input;
        std::string outcome;
    };
    // Outcomes are "allow", "ask", or the refusal text. app.list takes only an empty object;
    // launch asks for either grant but takes no processId; inspect needs control; act asks only
    // once its observation validates; an unknown tool name is refused as bad input.
    const std::vector<Case> cases = {
        {"app.list", json::Value::object(), "allow"},
        {"app.list", nullptr, std::string(kAppToolInputInvalid)},
        {"app.list", json::Value::array(), std::string(kAppToolInputInvalid)},
        {"app.list", {{"a", 1}}, std::string(kAppToolInputInvalid)},
        {"app.launch", {{"appId", ctl_id}}, "ask"},
        {"app.launch", {{"appId", open_id}}, "ask"},
        {"app.launch", {{"appId", ctl_id}, {"processId", 5}}, std::string(kLaunchTakesNoProcess)},
        {"app.inspect", {{"appId", ctl_id}}, "allow"},
        {"app.inspect", {{"appId", ctl_id}, {"processId", 5}}, "allow"},
        {"app.inspect", {{"appId", open_id}}, std::string(kOpenOnlyGrant)},
        {"app.inspect", {{"appId", "missing"}}, std::string(kGrantNotFound)},
        {"app.act", {{"appId", ctl_id}, {"observationId", "obs"}, {"elementId", 0}, {"action", "invoke"}}, "ask"},
        {"app.act",
         {{"appId", ctl_id}, {"observationId", "gone"}, {"elementId", 0}, {"action", "invoke"}},
         std::string(kObserveFirst)},
        {"app.act",
         {{"appId", ctl_id}, {"observationId", "obs"}, {"elementId", 0}, {"action", "select"}},
         std::string(kActionUnsupported)},
        {"app.act",
         {{"appId", open_id}, {"observationId", "obs"}, {"elementId", 0}, {"action", "invoke"}},
         std::string(kOpenOnlyGrant)},
        {"app.other", json::Value::object(), std::string(kAppToolInputInvalid)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(testing::judge_app_tool(app, "alice", "t1", c.tool, c.input), c.outcome)
            << c.tool << " " << c.input.dump();

    // Reader errors pass through unchanged.
    EXPECT_NE(testing::judge_app_tool(app, "alice", "t1", "app.inspect", json::Value::object()), "allow");
    EXPECT_NE(testing::judge_app_tool(app, "alice", "t1", "app.act", {{"appId", ctl_id}}), "ask");
}

}  // namespace
}  // namespace varn::applications
