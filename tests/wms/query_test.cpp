// The query flow against the fake WMS program, with an in-memory store, an
// injected clock and an injected pause (which also lets a test act between
// two status requests).
#include "wms/credential.hpp"
#include "wms/fake_wms_process.hpp"
#include "wms/query.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace varn::wms {
namespace {

using testing::FakeWms;
using testing::ok_reply;
using testing::reply;
using namespace std::chrono_literals;

// SetUp tells the fake this token and stores it under kOwner, so the two agree unless a test
// changes one of them.
const std::string kOwner = "owner-1";
const std::string kToken = "tok-1";

// Builds one status reply body with the fields the query reads. total and processed take any JSON
// value, so tests can send floats, text or negatives.
json::Value status_of(bool running, const char* mode, const json::Value& total, const json::Value& processed,
                      const char* phase, bool stopped = false) {
    return {{"running", running},     {"mode", mode},   {"total", total},
            {"processed", processed}, {"phase", phase}, {"stopped", stopped}};
}
// The status of an idle program, used in scripts as the preflight answer.
const json::Value kIdle = status_of(false, "tracking", 0, 0, "idle");

// The query's clock reads clock_now, and its pause only advances clock_now by the asked duration.
// No real time passes, and a test can move time further from between_polls.
class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.set_state({{"token", kToken}});
        ASSERT_TRUE(store.write(*wms_credential_target(kOwner), kToken));
        options.link = LinkOptions{fake.base_address(), kRequestTimeout};
        options.now = [this] { return std::chrono::steady_clock::time_point(clock_now); };
        // pauses counts the calls and is handed to between_polls, so a hook can act at a chosen
        // pause, for example only the first.
        options.sleep = [this](std::chrono::milliseconds d) {
            ++pauses;
            clock_now += d;
            if (between_polls) between_polls(pauses);
        };
    }
    // Every query sends its start request at most once.
    Result<json::Value> run(const json::Value& input) {
        // Counts are taken before and after, since the fake's log spans the whole test and earlier
        // runs may already have sent starts.
        const auto starts_before = fake.count(kPathQueryStart);
        auto got = run_wms_query(
            store, kOwner, input, [this] { return task_ended(); }, options);
        EXPECT_LE(fake.count(kPathQueryStart) - starts_before, 1u);
        return got;
    }
    void set_secret(const std::string& secret) { ASSERT_TRUE(store.write(*wms_credential_target(kOwner), secret)); }

    FakeWms fake;
    MemoryCredentialStore store;
    QueryOptions options;
    std::chrono::steady_clock::duration clock_now{};
    int pauses = 0;
    std::function<void(int)> between_polls;
    // By default the task never ends; tests replace this to stop the query at a chosen check.
    std::function<bool()> task_ended = [] { return false; };
};

const json::Value kTwoNumbers = {{"mode", "tracking"}, {"numbers", {"A1", "B2"}}};

TEST_F(QueryTest, QueryRunsOnceAndItsResultsAreHandedOver) {
    auto got = run(kTwoNumbers);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["completed"], true);
    EXPECT_EQ((*got)["evidence"], "本机 WMS 接口发起查询并回读对应单号结果");
    EXPECT_EQ((*got)["software"], "WMS 查询 V2.0.54");
    EXPECT_EQ((*got)["mode"], "tracking");
    EXPECT_EQ((*got)["requestedNumbers"], json::Value::array({"A1", "B2"}));
    EXPECT_EQ((*got)["status"]["phase"], "done");
    EXPECT_EQ((*got)["results"]["results"].size(), 2u);
    // The serialised output must begin with completed and then evidence, so key order is part of
    // what is checked.
    EXPECT_EQ(json::dump(*got).rfind(R"({"completed":true,"evidence":)", 0), 0u);

    auto starts = fake.requests_to(kPathQueryStart);
    ASSERT_EQ(starts.size(), 1u);
    // The numbers travel as one newline-joined string, and the default prefix "" and startSequence
    // 1 are sent explicitly.
    EXPECT_EQ(starts[0]["body"], R"({"mode":"tracking","numbers":"A1\nB2","prefix":"","startSequence":1})");
    EXPECT_EQ(starts[0]["headers"]["authorization"], "Bearer tok-1");
    // Preflight, running (0 of 2), running (1 of 2), done; a pause after each
    // of the two that ended nothing.
    EXPECT_EQ(fake.count(kPathStatus), 4u);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(fake.count(kPathQueryResults), 1u);
    auto order = fake.requests();
    // Results are fetched last, after the status poll that reported done.
    EXPECT_EQ(order.back()["path"], "/api/query/results");
}

TEST_F(QueryTest, OutboundQueryCarriesPrefixAndSequence) {
    auto got = run(json::Value::parse(R"({"mode":"outbound","numbers":["OB-7"],"startSequence":30,"prefix":"SF-01"})"));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["results"]["results"][0]["outboundOrder"], "OB-7");
    EXPECT_EQ(fake.requests_to(kPathQueryStart).at(0)["body"],
              R"({"mode":"outbound","numbers":"OB-7","prefix":"SF-01","startSequence":30})");
}

TEST_F(QueryTest, NothingIsSentForABadInputOrWithoutPairing) {
    // Each of these four fails before any request: duplicate numbers, an unreadable input, no
    // stored credential (kNotPaired), and an empty owner (kSignInFirst).
    EXPECT_EQ(run({{"mode", "tracking"}, {"numbers", {"A1", "A1"}}}).error(), kDuplicateNumbers);
    EXPECT_EQ(run({{"mode", "tracking"}}).error(), kInputUnreadable);
    ASSERT_TRUE(store.remove(*wms_credential_target(kOwner)));
    EXPECT_EQ(run(kTwoNumbers).error(), kNotPaired);
    EXPECT_EQ(run_wms_query(
                  store, "", kTwoNumbers, [] { return false; }, options)
                  .error(),
              kSignInFirst);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(QueryTest, PreflightRefusesToStart) {
    // The preflight reads a running job in another mode, so it refuses with kWmsAlreadyRunning.
    fake.script_one(kPathStatus, ok_reply(status_of(true, "outbound", 9, 3, "running")));
    EXPECT_EQ(run(kTwoNumbers).error(), kWmsAlreadyRunning);

    task_ended = [] { return true; };
    EXPECT_EQ(run(kTwoNumbers).error(), kCancelledBeforeStart);

    // Paired again between the first read and the preflight's re-read.
    task_ended = [this] {
        set_secret("tok-2");
        return false;
    };
    EXPECT_EQ(run(kTwoNumbers).error(), kRevokedBeforeStart);

    set_secret(kToken);
    // Removing the credential at the same point gives the same refusal as replacing it.
    task_ended = [this] {
        EXPECT_TRUE(store.remove(*wms_credential_target(kOwner)));
        return false;
    };
    EXPECT_EQ(run(kTwoNumbers).error(), kRevokedBeforeStart);

    // A link failure of the preflight ends the query unchanged.
    set_secret(kToken);
    task_ended = [] { return false; };
    // The 401's error text becomes the query's error as it is, with no prefix.
    fake.script_one(kPathStatus, reply(401, {{"ok", false}, {"error", "连接已失效"}}));
    EXPECT_EQ(run(kTwoNumbers).error(), "连接已失效");

    EXPECT_EQ(fake.count(kPathQueryStart), 0u);
    // Five runs with one status request each and no start: every refusal in this test happens
    // after the preflight status read.
    EXPECT_EQ(fake.count(kPathStatus), 5u);
}

TEST_F(QueryTest, UnconfirmedStartIsNeverRepeated) {
    // The short timeout makes the stalled start give up after one second.
    options.link.timeout = 1s;
    fake.script_one(kPathQueryStart, {{"stall", "head"}});
    // The start may still have reached the program, so the error is kStartUnconfirmed followed by
    // the link text. Neither a retry nor a status poll follows.
    EXPECT_EQ(run(kTwoNumbers).error(), std::string(kStartUnconfirmed) + kCannotConnect);
    EXPECT_EQ(fake.count(kPathQueryStart), 1u);
    EXPECT_EQ(fake.count(kPathStatus), 1u);  // the preflight only
}

TEST_F(QueryTest, StartRefusedByTheProgram) {
    fake.script_one(kPathQueryStart, reply(409, {{"ok", false}, {"error", "已有查询正在运行"}}));
    // A refusal carrying its own error text is joined to the same prefix, and no poll follows
    // either.
    EXPECT_EQ(run(kTwoNumbers).error(), std::string(kStartUnconfirmed) + "已有查询正在运行");
    EXPECT_EQ(fake.count(kPathStatus), 1u);
}

TEST_F(QueryTest, DoneBeforeFirstPollIsNotThisQuery) {
    // The preflight sees idle, then the first poll already says done; the query was never seen
    // running, so no results are claimed.
    fake.script(kPathStatus,
                json::Value::array({ok_reply(kIdle), ok_reply(status_of(false, "tracking", 2, 2, "done"))}));
    EXPECT_EQ(run(kTwoNumbers).error(), kNotObservedRunning);
    EXPECT_EQ(pauses, 0);  // the first poll follows the start reply at once
    EXPECT_EQ(fake.count(kPathQueryResults), 0u);
}

TEST_F(QueryTest, RunningInAnotherModeOrSizeIsNotThisQuery) {
    // Each running reply differs from the query in mode or total (3, 2.0, "2", -2), so none marks
    // it as seen; total must be the integer count of numbers. The final done then ends the query
    // with kNotObservedRunning.
    fake.script(kPathStatus, json::Value::array({
                                 ok_reply(kIdle),
                                 ok_reply(status_of(true, "outbound", 2, 0, "running")),
                                 ok_reply(status_of(true, "tracking", 3, 1, "running")),
                                 ok_reply(status_of(true, "tracking", 2.0, 1, "running")),
                                 ok_reply(status_of(true, "tracking", "2", 1, "running")),
                                 ok_reply(status_of(true, "tracking", -2, 1, "running")),
                                 ok_reply(status_of(false, "tracking", 2, 2, "done")),
                             }));
    EXPECT_EQ(run(kTwoNumbers).error(), kNotObservedRunning);
    // Five pauses, one after each of the five polls that were not done.
    EXPECT_EQ(pauses, 5);
}

TEST_F(QueryTest, RunningAndDoneOnlyCountAsBooleans) {
    // "running": "true" never marks the query seen; "running": 0 with "done"
    // is not finished either, so the wait goes on until a real answer.
    fake.script(kPathStatus, json::Value::array({
                                 ok_reply(kIdle),
                                 ok_reply({{"running", "true"}, {"mode", "tracking"}, {"total", 1}, {"phase", "x"}}),
                                 ok_reply({{"running", 0}, {"phase", "done"}}),
                                 ok_reply({{"running", false}, {"phase", "Done"}}),
                                 ok_reply(status_of(false, "tracking", 1, 1, "done")),
                             }));
    EXPECT_EQ(run({{"mode", "tracking"}, {"numbers", {"A1"}}}).error(), kNotObservedRunning);
    // Three pauses follow the three polls that ended nothing; the fourth poll, a real done, ends
    // the wait.
    EXPECT_EQ(pauses, 3);
}

TEST_F(QueryTest, StoppedInTheProgram) {
    fake.script(kPathStatus,
                json::Value::array({ok_reply(kIdle), ok_reply(status_of(true, "tracking", 2, 1, "running", true))}));
    // stopped true ends the wait with kStoppedInWms even while running is true.
    EXPECT_EQ(run(kTwoNumbers).error(), kStoppedInWms);
}

TEST_F(QueryTest, TaskEndedWhileWaiting) {
    int asked = 0;
    task_ended = [&asked] { return ++asked > 2; };  // preflight, poll 1, then ended
    EXPECT_EQ(run(kTwoNumbers).error(), kStoppedWaiting);
    // Two status requests, the preflight and the first poll; the third check ends the wait before
    // another request is sent.
    EXPECT_EQ(fake.count(kPathStatus), 2u);
    EXPECT_EQ(fake.count(kPathQueryResults), 0u);
}

TEST_F(QueryTest, CredentialReplacedOrDeletedWhileWaiting) {
    // Replacing the secret during the first pause ends the wait at the next check, after the
    // preflight and one poll.
    between_polls = [this](int) { set_secret("tok-2"); };
    EXPECT_EQ(run(kTwoNumbers).error(), kRevokedWhileWaiting);
    EXPECT_EQ(fake.count(kPathStatus), 2u);

    // The fake still runs the first query; let it finish before the next.
    fake.set_state({{"running", false}, {"phase", "done"}});
    set_secret(kToken);
    between_polls = [this](int) { EXPECT_TRUE(store.remove(*wms_credential_target(kOwner))); };
    EXPECT_EQ(run(kTwoNumbers).error(), kRevokedWhileWaiting);
}

TEST_F(QueryTest, LinkFailureWhilePollingEndsTheQuery) {
    // A 502 with a plain-text body is not JSON, so the poll fails with kReplyMalformed and the
    // query ends with that text.
    fake.script(kPathStatus, json::Value::array({ok_reply(kIdle), json::Value{{"status", 502}, {"body", "gateway"}}}));
    EXPECT_EQ(run(kTwoNumbers).error(), kReplyMalformed);
}

TEST_F(QueryTest, WaitingEndsAfter180Seconds) {
    fake.script_one(kPathStatus, ok_reply(kIdle));
    fake.sticky(kPathStatus, ok_reply(status_of(true, "tracking", 2, 1, "running")));
    // 1 s pauses, and 59 s more pass while the program answers: status
    // requests at 0, 60, 120 and exactly 180 s after the start reply.
    between_polls = [this](int) { clock_now += 59s; };
    EXPECT_EQ(run(kTwoNumbers).error(), kWaitTimedOut);
    // One preflight plus four polls. A poll due at exactly 180 s is still sent, so the limit is
    // passed only when more than 180 s have gone by, and no results request follows.
    EXPECT_EQ(fake.count(kPathStatus), 1u + 4u);
    EXPECT_EQ(fake.count(kPathQueryResults), 0u);
}

TEST_F(QueryTest, WaitingJustPastTheLimitStops) {
    fake.script_one(kPathStatus, ok_reply(kIdle));
    fake.sticky(kPathStatus, ok_reply(status_of(true, "tracking", 2, 1, "running")));
    // After one poll, the 1 s pause plus 179 s and 1 ms puts the clock 1 ms past 180 s, so no
    // second poll is sent.
    between_polls = [this](int) { clock_now += 179s + 1ms; };
    EXPECT_EQ(run(kTwoNumbers).error(), kWaitTimedOut);
    EXPECT_EQ(fake.count(kPathStatus), 1u + 1u);
}

TEST_F(QueryTest, ResultsThatDoNotBelongToTheQueryAreRefused) {
    const json::Value good = {{"running", false},   {"mode", "tracking"},
                              {"total", 2},         {"processed", 2},
                              {"truncated", false}, {"results", {{{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}}}};
    auto with = [&](const char* key, const json::Value& value) {
        json::Value r = good;
        r[key] = value;
        return ok_reply(r);
    };
    // Each scripted results reply breaks one rule: truncated true, results given as an object, or
    // a Z9 row in place of B2.
    fake.script(kPathQueryResults,
                json::Value::array({with("truncated", true), with("results", json::Value::object()),
                                    with("results", {{{"trackingNo", "A1"}}, {{"trackingNo", "Z9"}}})}));
    const char* expected[] = {kProgressMismatch, kResultsMissing, kResultsIncomplete};
    for (const char* text : expected) {
        EXPECT_EQ(run(kTwoNumbers).error(), text);
        // Resets the fake to not running before the next run, so that run's preflight is not
        // refused.
        fake.set_state({{"running", false}});
    }
}

TEST_F(QueryTest, SecondQueryInTheProcessIsRefusedAtOnce) {
    std::promise<void> first_waiting;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The first query blocks inside its first pause until released, while still holding the
    // in-process lock.
    between_polls = [&](int n) {
        if (n == 1) {
            first_waiting.set_value();
            released.wait();
        }
    };
    auto first = std::async(std::launch::async, [&] { return run(kTwoNumbers); });
    // Waits until the first query is parked in its pause before starting the second one.
    first_waiting.get_future().wait();
    const auto requests_before = fake.requests().size();
    auto second = run_wms_query(
        store, kOwner, kTwoNumbers, [] { return false; }, options);
    // The second query is refused at once with kQueryBusyHere and sends nothing, rather than
    // waiting for the lock.
    EXPECT_EQ(second.error(), kQueryBusyHere);
    EXPECT_EQ(fake.requests().size(), requests_before);  // the second sent nothing
    release.set_value();
    auto done = first.get();
    EXPECT_TRUE(done.has_value()) << done.error();

    // The lock is free again once a query has ended.
    between_polls = nullptr;
    auto again = run({{"mode", "tracking"}, {"numbers", {"C3"}}});
    EXPECT_TRUE(again.has_value()) << again.error();
}

// Each task id equals its status name. Only pending, running and waiting_approval count as live;
// any other status, an unknown id, a differently cased id, or a poisoned store counts as finished.
TEST(IsTaskFinished, TaskMapDecidesWhetherTheTaskEnded) {
    AppState state;
    {
        auto tasks = agent_runtime::native_task_store(state).lock();
        for (const char* s : {"pending", "running", "waiting_approval", "failed", "blocked", "completed", "cancelled"})
            (**tasks)[s].status = *agent_runtime::task_status_from_text(s);
    }
    for (const char* s : {"pending", "running", "waiting_approval"}) EXPECT_FALSE(is_task_finished(state, s)) << s;
    for (const char* s : {"failed", "blocked", "completed", "cancelled", "missing", "RUNNING"})
        EXPECT_TRUE(is_task_finished(state, s)) << s;
    agent_runtime::native_task_store(state).poison_for_test();
    EXPECT_TRUE(is_task_finished(state, "running"));
}

TEST_F(QueryTest, ToolWatchesItsTaskInTheTaskMap) {
    AppState state;
    (**agent_runtime::native_task_store(state).lock())["t1"].status = agent_runtime::TaskStatus::cancelled;
    // The call's first field, t1, is the task id that the tool looks up in the task map.
    agent_runtime::ToolCall call{"t1", "c1", "wms.query", kTwoNumbers};
    const Input input = *parse_wms_query_input(call.input);
    // A cancelled task stops the tool before start, the same as task_ended returning true; once
    // the task is set to running, the same call succeeds.
    EXPECT_EQ(run_wms_query_tool(store, kOwner, input, state, call, options).error(), kCancelledBeforeStart);
    (**agent_runtime::native_task_store(state).lock())["t1"].status = agent_runtime::TaskStatus::running;
    auto got = run_wms_query_tool(store, kOwner, input, state, call, options);
    EXPECT_TRUE(got.has_value()) << got.error();
}

// check_wms_result on its own: each check of progress and rows.
struct ResultCase {
    const char* name;
    json::Value status;
    json::Value results;
    // nullopt means the check passes; otherwise it holds the expected error text.
    std::optional<std::string> expected;
};

TEST(CheckWmsResult, ProgressAndRowsMustMatchTheQuery) {
    // Input fields in order: mode, numbers, startSequence, prefix.
    Input input{"tracking", {"A1", "B2", "C3"}, 1, ""};
    const json::Value status = status_of(false, "tracking", 3, 3, "done");
    const json::Value rows = {{{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}, {{"trackingNo", "C3"}, {"x", 1}}};
    const json::Value results = {{"running", false}, {"mode", "tracking"}, {"total", 3},
                                 {"processed", 3},   {"truncated", false}, {"results", rows}};
    auto status_with = [&](const char* k, const json::Value& v) {
        json::Value s = status;
        s[k] = v;
        return s;
    };
    auto results_with = [&](const char* k, const json::Value& v) {
        json::Value r = results;
        r[k] = v;
        return r;
    };
    auto results_without = [&](const char* k) {
        json::Value r = results;
        r.erase(k);
        return r;
    };
    const std::string mismatch = kProgressMismatch, missing = kResultsMissing, incomplete = kResultsIncomplete;

    // Status and results must both match the query's mode, with integer total and processed equal
    // to the count of numbers. Results must hold running false and must not have truncated true; a
    // non-boolean or absent truncated passes. results must be an array whose rows, keyed by
    // trackingNo in tracking mode, cover exactly the requested set byte for byte, with duplicates
    // allowed.
    const std::vector<ResultCase> cases = {
        {"all agree", status, results, std::nullopt},
        {"processed 2 of 3", status_with("processed", 2), results_with("processed", 2), mismatch},
        {"status total 3.0", status_with("total", 3.0), results_with("total", 3.0), mismatch},
        {"results total 3.0", status, results_with("total", 3.0), mismatch},
        {"results processed 3.0", status, results_with("processed", 3.0), mismatch},
        {"status processed 3.0", status_with("processed", 3.0), results_with("processed", 3.0), mismatch},
        {"status mode other", status_with("mode", "outbound"), results, mismatch},
        {"results mode other", status, results_with("mode", "outbound"), mismatch},
        {"results still running", status, results_with("running", true), mismatch},
        {"results running missing", status, results_without("running"), mismatch},
        {"results total missing", status, results_without("total"), mismatch},
        {"truncated", status, results_with("truncated", true), mismatch},
        {"truncated as text passes", status, results_with("truncated", "true"), std::nullopt},
        {"truncated missing passes", status, results_without("truncated"), std::nullopt},
        {"results object", status, results_with("results", json::Value::object()), missing},
        {"results missing", status, results_without("results"), missing},
        {"results empty", status, results_with("results", json::Value::array()), incomplete},
        {"C3 missing", status, results_with("results", {{{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}}), incomplete},
        {"Z9 extra", status,
         results_with("results",
                      {{{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}, {{"trackingNo", "C3"}}, {{"trackingNo", "Z9"}}}),
         incomplete},
        {"a1 is not A1", status,
         results_with("results", {{{"trackingNo", "a1"}}, {{"trackingNo", "B2"}}, {{"trackingNo", "C3"}}}), incomplete},
        {"row without key", status,
         results_with("results", {{{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}, {{"trackingNo", "C3"}}, {{"n", 1}}}),
         incomplete},
        {"row not an object", status,
         results_with("results", {{{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}, {{"trackingNo", "C3"}}, "A1"}),
         incomplete},
        {"outbound key in tracking mode", status,
         results_with("results", {{{"outboundOrder", "A1"}}, {{"outboundOrder", "B2"}}, {{"outboundOrder", "C3"}}}),
         incomplete},
        {"duplicate rows pass", status,
         results_with("results",
                      {{{"trackingNo", "A1"}}, {{"trackingNo", "A1"}}, {{"trackingNo", "B2"}}, {{"trackingNo", "C3"}}}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_wms_result(input, c.status, c.results), c.expected) << c.name;
    }

    Input outbound{"outbound", {"O1"}, 1, ""};
    const json::Value ob_status = status_of(false, "outbound", 1, 1, "done");
    const json::Value ob_results = {{"running", false},
                                    {"mode", "outbound"},
                                    {"total", 1},
                                    {"processed", 1},
                                    {"results", {{{"outboundOrder", "O1"}}}}};
    // Outbound mode keys rows by outboundOrder instead, and no truncated field is needed.
    EXPECT_EQ(check_wms_result(outbound, ob_status, ob_results), std::nullopt);
}

}  // namespace
}  // namespace varn::wms
