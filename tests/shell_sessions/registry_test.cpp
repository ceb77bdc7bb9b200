// The registry's limits, its checks and its walks.
#include "session_fixture.hpp"

namespace ss = varn::shell_sessions;
using namespace std::chrono_literals;
using varn::test::SessionTest;

// Checks the per-owner and global running limits: alice may hold two running sessions across her
// tasks and a third is refused, while the whole registry holds eight.
TEST_F(SessionTest, RunningLimitsPerOwnerAndInTotal) {
    // Two of alice's sessions, in different tasks, are her limit.
    ASSERT_TRUE(start("alice", "t1", "a1", "exec sleep 60"));
    ASSERT_TRUE(start("alice", "t2", "a2", "exec sleep 60"));
    auto third = start("alice", "t1", "a3", "exec sleep 60");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), ss::kTooManySessions);
    // Eight running in all, whoever owns them.
    for (int i = 0; i < 6; ++i) {
        // i / 2 gives owner0, owner0, owner1, owner1, owner2, owner2, so each new owner holds
        // exactly two and only the total can refuse; after the loop eight run, alice's two plus
        // six.
        const std::string owner = "owner" + std::to_string(i / 2);
        add_task("task" + std::to_string(i), owner);
        auto r = start(owner, "task" + std::to_string(i), "b", "exec sleep 60");
        ASSERT_TRUE(r) << r.error();
    }
    add_task("tz", "zed");
    auto ninth = start("zed", "tz", "z", "exec sleep 60");
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(), ss::kTooManySessions);
    // Once one ends, a start is let through again.
    auto stopped = run("alice", "t1", "s", ss::Stop{ss::session_id_for("alice", "t1", "a1")});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(start("zed", "tz", "z", "exec sleep 60"));
}

// The registry keeps at most 64 entries. Each session here is read until it ends, so all 64 are
// finished before the next start forces an eviction.
TEST_F(SessionTest, SixtyFourEntriesEvictTheSmallestFinished) {
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        auto r = start("alice", "t1", "call" + std::to_string(i), "exit 0");
        ASSERT_TRUE(r) << i << ": " << r.error();
        ids.push_back(r->at("sessionId"));
        read_until("alice", "t1", ids.back(), ended);
    }
    auto count = [&] { return (*registry->sessions.lock())->size(); };
    EXPECT_EQ(count(), 64u);
    // Session ids are compared as strings, so the evicted entry is the lexicographically smallest
    // id, not the oldest.
    const std::string smallest = *std::min_element(ids.begin(), ids.end());
    auto r = start("alice", "t1", "call64", "exit 0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(count(), 64u);
    EXPECT_EQ((*registry->sessions.lock())->count(smallest), 0u);
    read_until("alice", "t1", r->at("sessionId"), ended);
    // A start that fails after evicting leaves one entry fewer.
    auto failed = run("alice", "t1", "call65", ss::Start{"/nonexistent/prog", {}, dir.str(), 30000});
    ASSERT_FALSE(failed);
    EXPECT_EQ(count(), 63u);
}

// Starting again with the same owner, task and call name gives the same session id. The old
// session's processes must end, the new one runs, and the registry still holds one entry.
TEST_F(SessionTest, SameIdRestartStopsTheOldSession) {
    auto first = start("alice", "t1", "same", "echo $$ > first; exec sleep 60");
    ASSERT_TRUE(first) << first.error();
    const auto old_pids = wait_for_pids("first");
    auto second = start("alice", "t1", "same", "echo $$ > second; exec sleep 60");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->at("sessionId"), second->at("sessionId"));
    for (long pid : old_pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    const auto new_pids = wait_for_pids("second");
    auto s = read("alice", "t1", second->at("sessionId"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->at("status"), "running");
    EXPECT_EQ((*registry->sessions.lock())->size(), 1u);
    // Even at alice's limit the restart replaces rather than adds.
    ASSERT_TRUE(start("alice", "t2", "other", "exec sleep 60"));
    EXPECT_TRUE(start("alice", "t1", "same", "exec sleep 60"));
    for (long pid : new_pids) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
}

// validate_shell_session_call answers with the folder a call works in: the start's cwd, or, for
// read and stop, the folder of the running session. A session is hidden from other owners and
// other tasks.
TEST_F(SessionTest, ValidationAndOwnership) {
    auto started = start("alice", "t1", "c1", "exec sleep 60");
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->at("sessionId");

    const struct {
        std::string owner, task;
        ss::Input input;
        std::string expected;  // the folder, or the refusal
        bool ok;
    } cases[] = {
        {"alice", "t1", ss::Start{"p", {}, "/some/where", 999}, std::string(ss::kTimeoutRange), false},
        {"alice", "t1", ss::Start{"p", {}, "/some/where", 120001}, std::string(ss::kTimeoutRange), false},
        {"alice", "t1", ss::Start{"p", {}, "/some/where", 1000}, "/some/where", true},
        {"alice", "t1", ss::Start{"p", {}, "/some/where", 120000}, "/some/where", true},
        {"alice", "t1", ss::Read{id, 0}, dir.str(), true},
        {"alice", "t1", ss::Stop{id}, dir.str(), true},
        {"alice", "t2", ss::Read{id, 0}, std::string(ss::kNoSuchSession), false},
        {"bob", "t1", ss::Write{id, "x", false}, std::string(ss::kNoSuchSession), false},
        {"alice", "t1", ss::Read{"shell-unknown", 0}, std::string(ss::kNoSuchSession), false},
    };
    // Start timeouts pass from 1000 to 120000 ms inclusive. A session looked up from another task
    // or by another owner gets the same refusal as an id that does not exist.
    for (const auto& c : cases) {
        auto r = ss::validate_shell_session_call(*registry, c.owner, c.task, c.input);
        EXPECT_EQ(r.has_value(), c.ok) << c.expected;
        EXPECT_EQ(r ? *r : r.error(), c.expected);
        // Only refused reads, writes and stops are replayed through run, which must give the
        // validator's refusal.
        if (!std::holds_alternative<ss::Start>(c.input) && !c.ok) {
            auto op = run(c.owner, c.task, "op", c.input);
            ASSERT_FALSE(op);
            EXPECT_EQ(op.error(), c.expected);
        }
    }
    // A read may wait at most 1000 ms, so 1001 is refused, while a 300 ms wait on a running
    // session returns no sooner than that.
    auto too_long = read("alice", "t1", id, 1001);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), ss::kWaitTooLong);
    const auto t0 = std::chrono::steady_clock::now();
    auto waited = read("alice", "t1", id, 300);
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(waited->at("sessionId"), id);
}

TEST_F(SessionTest, WriteLimitsAndTheQueue) {
    // A handle whose queue nobody drains shows the queue's bound.
    auto channel = std::make_shared<ss::InputChannel>(ss::kInputQueueCapacity);
    ss::ShellSessionHandle h{std::make_shared<ss::InputSender>(channel), std::make_shared<ss::SharedSessionState>(),
                             std::make_shared<std::atomic<bool>>(false)};
    // One write may carry at most 65536 bytes; 65537 is refused.
    EXPECT_EQ(ss::queue_session_input(h, std::string(65537, 'x'), false).error(), ss::kWriteTooLong);
    ASSERT_TRUE(ss::queue_session_input(h, std::string(65536, 'x'), false));
    // Empty texts add zero bytes but still take a slot in the channel. After four messages the
    // fifth finds the channel full and gets kQueueBusy, while the byte total stays 131072.
    ASSERT_TRUE(ss::queue_session_input(h, "", false));
    ASSERT_TRUE(ss::queue_session_input(h, "", false));
    ASSERT_TRUE(ss::queue_session_input(h, std::string(65536, 'x'), false));
    EXPECT_EQ(ss::queue_session_input(h, "", false).error(), ss::kQueueBusy);
    EXPECT_EQ(h.state->lock()->input_bytes_queued, 131072u);

    // h2 copies h but gets a fresh channel and state, so its byte total starts at zero. Two full
    // writes reach 131072, and even one more byte is then refused with kSessionInputTooLong.
    auto h2 = h;
    h2.input = std::make_shared<ss::InputSender>(std::make_shared<ss::InputChannel>(ss::kInputQueueCapacity));
    h2.state = std::make_shared<ss::SharedSessionState>();
    ASSERT_TRUE(ss::queue_session_input(h2, std::string(65536, 'x'), false));
    ASSERT_TRUE(ss::queue_session_input(h2, std::string(65536, 'x'), false));
    EXPECT_EQ(ss::queue_session_input(h2, "y", false).error(), ss::kSessionInputTooLong);
    EXPECT_EQ(h2.state->lock()->input_bytes_queued, 131072u);

    auto h3 = h2;
    h3.input = std::make_shared<ss::InputSender>(std::make_shared<ss::InputChannel>(ss::kInputQueueCapacity));
    h3.state = std::make_shared<ss::SharedSessionState>();
    // A write that closes stdin is accepted, and any later write on that handle is refused. A
    // poisoned state answers kCommandStateUnavailable.
    ASSERT_TRUE(ss::queue_session_input(h3, "bye", true));
    EXPECT_EQ(ss::queue_session_input(h3, "again", false).error(), ss::kInputClosed);
    h3.state->poison_for_test();
    EXPECT_EQ(ss::queue_session_input(h3, "x", false).error(), ss::kCommandStateUnavailable);
}

// With its sessions lock poisoned, the registry answers conservatively: a task counts as having a
// running session, even t2, which has none, and stop_task_sessions stops nothing.
TEST_F(SessionTest, UnusableRegistryAnswers) {
    ASSERT_TRUE(start("alice", "t1", "c1", "exec sleep 60"));
    auto running_id = ss::session_id_for("alice", "t1", "c1");
    // Keep a handle so the session can still be stopped after the poisoning.
    auto handle = (*registry->sessions.lock())->at(running_id).handle;
    registry->sessions.poison_for_test();
    EXPECT_TRUE(ss::task_has_running_session(*registry, "alice", "t2"));
    ss::stop_task_sessions(*registry, "alice", "t1");  // does nothing
    EXPECT_TRUE(ss::session_is_running(handle));
    EXPECT_EQ(read("alice", "t1", running_id).error(), ss::kSessionsUnavailable);
    EXPECT_EQ(start("alice", "t1", "c2", "true").error(), ss::kSessionsUnavailable);
    handle.stop->store(true);
    // A poisoned registry cannot be walked at its release: wait here, since
    // the worker reads the fixture's task map.
    EXPECT_TRUE(varn::test::wait_for([&] { return !ss::session_is_running(handle); }, 5s))
        << "the stopped session's worker still runs";
    // With both locks poisoned the start reports kStartStateUnavailable, which shows the start
    // lock is taken before the sessions map.
    registry->start_lock.poison_for_test();
    EXPECT_EQ(start("alice", "t1", "c3", "true").error(), ss::kStartStateUnavailable);
}

// Dropping the registry stops its sessions, so the shell's pid ends without any stop call.
TEST_F(SessionTest, ReleasingTheRegistryStopsEverySession) {
    ASSERT_TRUE(start("alice", "t1", "c1", "echo $$ > pids; exec sleep 60"));
    const auto pids = wait_for_pids("pids");
    registry.reset();
    EXPECT_TRUE(varn::test::ends_within(pids[0])) << varn::test::still_running(pids[0]);
}
