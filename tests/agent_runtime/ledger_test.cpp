/*
 * Checks that saving and loading the task ledger keep one readable map through unreadable files,
 * injected faults and kills. Each save moves the old ledger to a ".previous" file and replaces the
 * ledger. A load falls back to that previous file when the ledger cannot be read, and renames the
 * bad file to a ".corrupt-" name. Faults come from set_ledger_fault_hook, which the save calls at
 * each SaveStep. A nonzero return is taken as an errno that fails the save at that step. The hook
 * is global, so every test that sets it must clear it again.
 */
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/texts.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>

namespace varn::agent_runtime {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Builds a map with a single task. The status text goes through task_status_from_text and the
// result is dereferenced, so only a known status text may be passed. The stamp is read back as
// updatedAt.
NativeTaskStore store_with(std::string id, std::uint64_t stamp, std::string status = "pending") {
    NativeTaskStore s;
    s[id] = NativeTask{id, "goal", "owner", *task_status_from_text(status), std::nullopt, {}, std::nullopt, stamp};
    return s;
}

// Each test gets an empty directory and the three file names a save can leave in it. TearDown
// clears the fault hook, so an assertion that fails while a hook is set cannot leave it for the
// next test.
struct LedgerTest : ::testing::Test {
    TempDir dir;
    fs::path ledger = dir / std::string(kLedgerFileName);
    fs::path previous = dir / (std::string(kLedgerFileName) + ".previous");
    fs::path temp = dir / (std::string(kLedgerFileName) + ".tmp");
    void TearDown() override { set_ledger_fault_hook(nullptr); }

    // Sorted, so the result can be compared with a vector literal whatever order the directory
    // lists in.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(LedgerTest, FirstSaveLeavesOnlyTheLedgerSecondKeepsThePrevious) {
    ASSERT_TRUE(test::save_store(ledger, store_with("a", 1)));
    // This also pins the ledger's file name: no previous copy and no temporary file remain after
    // the first save.
    EXPECT_EQ(names(), std::vector<std::string>{"tarvo-native-tasks-v1.json"});
    const std::string first = read_file(ledger);
    EXPECT_EQ(first, native_task_store_to_json_text(store_with("a", 1)));

    // With a ledger already there, the save keeps its old content as the previous copy.
    ASSERT_TRUE(test::save_store(ledger, store_with("a", 2)));
    EXPECT_EQ(names(), (std::vector<std::string>{"tarvo-native-tasks-v1.json", "tarvo-native-tasks-v1.json.previous"}));
    EXPECT_EQ(read_file(previous), first);
    EXPECT_EQ(read_file(ledger), native_task_store_to_json_text(store_with("a", 2)));

    // The previous copy is a file of its own: a third save leaves it holding
    // the second content, not whatever the ledger holds now.
    ASSERT_TRUE(test::save_store(ledger, store_with("a", 3)));
    EXPECT_EQ(read_file(previous), native_task_store_to_json_text(store_with("a", 2)));
}

// Each bad ledger must load as the previous copy's map. The bad ledger must be gone from its name
// and kept under a ".corrupt-" name.
TEST_F(LedgerTest, UnreadableLedgerFallsBackToPreviousAndIsSetAside) {
    const std::string good = native_task_store_to_json_text(store_with("good", 7));
    const std::string cases[] = {
        good.substr(0, good.size() / 2),                                                // cut off
        "",                                                                             // empty
        "\xEF\xBB\xBF" + good,                                                          // BOM
        R"({"t":{"id":"t","owner":"o","status":"pending","calls":{},"updatedAt":1}})",  // a task lacks "goal"
    };
    for (const auto& bad : cases) {
        // The directory is emptied so that each case starts with only its own two files.
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        write_file(ledger, bad);
        write_file(previous, good);
        auto loaded = read_native_task_store(ledger);
        EXPECT_EQ(native_task_store_to_json_text(loaded), good);
        EXPECT_FALSE(fs::exists(ledger));
        bool set_aside = false;
        for (const auto& n : names()) set_aside |= n.starts_with("tarvo-native-tasks-v1.json.corrupt-");
        EXPECT_TRUE(set_aside);

        // The first save after that start must not touch the good previous copy.
        ASSERT_TRUE(test::save_store(ledger, store_with("new", 8)));
        EXPECT_EQ(read_file(previous), good);
        // Starting again loads the new ledger; a lost ledger would still find the good copy.
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)),
                  native_task_store_to_json_text(store_with("new", 8)));
    }
}

// After a fallback start the ledger name is empty. A save that then fails at the rename must not
// take the good previous copy with it, so the next load still finds it.
TEST_F(LedgerTest, FallbackStartThenFailedSaveStillHasTheGoodCopy) {
    const std::string good = native_task_store_to_json_text(store_with("good", 7));
    write_file(ledger, "{garbage");
    write_file(previous, good);
    auto loaded = read_native_task_store(ledger);
    set_ledger_fault_hook([](SaveStep s) { return s == SaveStep::rename_ledger ? EIO : 0; });
    EXPECT_FALSE(test::save_store(ledger, loaded));
    set_ledger_fault_hook(nullptr);
    EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)), good);
}

// A leftover temporary file is never loaded. With no readable ledger and no previous copy, or with
// both unreadable, the load gives an empty map.
TEST_F(LedgerTest, MissingLedgerWithPreviousAndTempStartsFromPrevious) {
    write_file(previous, native_task_store_to_json_text(store_with("p", 1)));
    write_file(temp, native_task_store_to_json_text(store_with("t", 2)));
    EXPECT_EQ(read_native_task_store(ledger).count("p"), 1u);
    fs::remove(previous);
    EXPECT_TRUE(read_native_task_store(ledger).empty());
    write_file(ledger, "x");
    write_file(previous, "y");
    EXPECT_TRUE(read_native_task_store(ledger).empty());
}

// A call left running is closed with an EXECUTION_INTERRUPTED result and its task becomes blocked.
// The task's decision, step and stamp are kept. A task waiting for approval is left as saved. Two
// loads give the same map.
TEST_F(LedgerTest, RecoveryEndsInterruptedWorkAndIsRepeatable) {
    NativeTaskStore s = store_with("run", 5, "running");
    SavedCall running;
    running.request = ToolCall{"run", "c1", "shell.run", test::parse_ok(R"({"program":"x"})")};
    running.running = true;
    running.decision = true;
    s["run"].calls["c1"] = running;
    s["run"].currentStep = "c1";
    NativeTask waiting{"wait", "g", "o", TaskStatus::waiting_approval, "c2", {}, std::nullopt, 9};
    SavedCall parked;
    parked.request = ToolCall{"wait", "c2", "shell.run", nullptr};
    waiting.calls["c2"] = parked;
    s["wait"] = waiting;
    ASSERT_TRUE(test::save_store(ledger, s));

    auto once = read_native_task_store(ledger);
    auto twice = read_native_task_store(ledger);
    EXPECT_EQ(native_task_store_to_json_text(once), native_task_store_to_json_text(twice));
    EXPECT_EQ(once["run"].status, "blocked");
    const SavedCall& c = once["run"].calls["c1"];
    EXPECT_FALSE(c.running);
    ASSERT_TRUE(c.result);
    EXPECT_EQ(tool_result_to_json_text(*c.result),
              tool_result_to_json_text(fail_tool_call(running.request, "EXECUTION_INTERRUPTED", texts::kInterrupted)));
    EXPECT_EQ(c.decision, true);
    EXPECT_EQ(once["run"].currentStep, "c1");
    EXPECT_EQ(once["run"].updatedAt, 5u);
    EXPECT_EQ(native_task_store_to_json_text({{"wait", once["wait"]}}),
              native_task_store_to_json_text({{"wait", waiting}}));
}

// Through the app the load fills the shared map from the data directory. Without a data directory
// the load empties the map and a save fails with "no data directory".
TEST_F(LedgerTest, LoadAndSaveThroughTheApp) {
    test::TestApp app(dir.path());
    ASSERT_TRUE(test::save_store(app, store_with("x", 1)));
    (*agent_runtime::native_task_store(app.state()).lock())->clear();
    load_native_task_store(agent_runtime::native_task_store(app.state()), app);
    EXPECT_EQ((*agent_runtime::native_task_store(app.state()).lock())->count("x"), 1u);

    app.data_dir_ok = false;
    load_native_task_store(agent_runtime::native_task_store(app.state()), app);
    EXPECT_TRUE((*agent_runtime::native_task_store(app.state()).lock())->empty());
    EXPECT_EQ(test::save_store(app, store_with("x", 1)).error(), "no data directory");

    // A poisoned map is left alone.
    app.data_dir_ok = true;
    // A poisoned map cannot be locked. The load must neither replace it nor clear the poison.
    agent_runtime::native_task_store(app.state()).poison_for_test();
    load_native_task_store(agent_runtime::native_task_store(app.state()), app);
    EXPECT_FALSE(agent_runtime::native_task_store(app.state()).lock());
}

TEST_F(LedgerTest, PageValueNestedJustUnderTheBridgeLimitSurvivesTwoSaves) {
    json::Value deep = json::Value::array();
    // Starting from one empty array, the loop adds kPageDepthLimit minus two levels. The value
    // ends one level below the limit.
    for (std::size_t i = 0; i + 2 < json::kPageDepthLimit; ++i) deep = json::Value::array({deep});
    // The value passes the bridge's limit on its own...
    ASSERT_TRUE(json::parse(json::dump(deep)));
    NativeTaskStore s = store_with("t", 1);
    SavedCall c;
    c.request = ToolCall{"t", "c", "fs.read", deep};
    s["t"].calls["c"] = c;
    // Two saves, so the second writes over an existing ledger and keeps a previous copy.
    ASSERT_TRUE(test::save_store(ledger, s));
    ASSERT_TRUE(test::save_store(ledger, s));
    // ...and sits deeper than it inside the ledger, which must still read.
    EXPECT_FALSE(json::parse(read_file(ledger)));
    auto back = read_native_task_store(ledger);
    ASSERT_EQ(back.count("t"), 1u);
    EXPECT_TRUE(json::equal(back["t"].calls["c"].request.input, deep));
}

// The load reads the file in steps as its reader gets on (64 KiB, then
// doubling): a token cut by the end of a step (a UTF-8 sequence, an escape,
// a number, a literal) reads as it does in the whole text. Blanks before
// the map move every cut across the repeating tokens.
TEST_F(LedgerTest, ALedgerReadInStepsReadsAsTheWholeText) {
    // About 75 bytes a round: some 330 KiB, past the first steps' ends.
    json::Value output = json::Value::array();
    // 4500 rounds of eight values each. These cover escapes, a control byte, multi-byte UTF-8, an
    // exponent, negative zero, the largest unsigned 64-bit value and a negative integer.
    for (int round = 0; round < 4500; ++round)
        for (const json::Value& v :
             {json::Value("é\n\"\\\x01😀x"), json::Value(12345.678e-9), json::Value(true), json::Value(nullptr),
              json::Value(false), json::Value(-0.0), json::Value(18446744073709551615ull), json::Value(-7)})
            output.push_back(v);
    NativeTaskStore s = store_with("t", 1);
    SavedCall c;
    c.request = ToolCall{"t", "c", "fs.read", json::Value{{"path", "/ü\t"}}};
    c.result = new_tool_result(c.request);
    c.result->output = output;
    s["t"].calls["c"] = c;
    const std::string text = native_task_store_to_json_text(s);
    // Over 256 KiB, so the text runs past the end of at least the first two steps (64 and 128
    // KiB).
    ASSERT_GT(text.size(), std::size_t{256} << 10);
    // The whole text must parse first, so that any failure below comes from reading in steps.
    ASSERT_TRUE(native_task_store_from_json_text(text));
    // From 0 to 95 leading blanks, which is more than one round of about 75 bytes. A step end
    // therefore falls at every offset inside the repeating tokens.
    for (int blanks = 0; blanks < 96; ++blanks) {
        write_file(ledger, std::string(static_cast<std::size_t>(blanks), ' ') + text);
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)), text) << blanks << " blanks";
    }
    // No load fell back, so every read above was of the ledger itself.
    for (const auto& n : names()) EXPECT_FALSE(n.find(".corrupt-") != std::string::npos) << n;
}

TEST_F(LedgerTest, AFaultAtEveryStepLeavesTheOldOrTheNewMap) {
    const SaveStep steps[] = {SaveStep::write_temp,      SaveStep::sync_temp,     SaveStep::link_previous,
                              SaveStep::rename_previous, SaveStep::rename_ledger, SaveStep::sync_directory};
    for (SaveStep step : steps) {
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        const NativeTaskStore before = store_with("old", 1);
        const NativeTaskStore after = store_with("new", 2);
        // Saved twice so that a previous copy exists and the steps that link or rename it are
        // reached.
        ASSERT_TRUE(test::save_store(ledger, before));
        ASSERT_TRUE(test::save_store(ledger, before));
        bool reached = false;
        set_ledger_fault_hook([&](SaveStep s) {
            if (s != step) return 0;
            reached = true;
            return EIO;
        });
        auto saved = test::save_store(ledger, after);
        set_ledger_fault_hook(nullptr);
        // The hook must really have been called at this step, or the check below would prove
        // nothing about it.
        ASSERT_TRUE(reached) << static_cast<int>(step);
        // Only the directory's flush failed: the ledger holds the change for
        // every reader, so it counts as written (and cannot be taken back).
        if (step == SaveStep::sync_directory) {
            EXPECT_TRUE(saved);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), util::os_error_text(EIO));
        }
        const std::string loaded = native_task_store_to_json_text(read_native_task_store(ledger));
        if (step == SaveStep::sync_directory)
            EXPECT_EQ(loaded, native_task_store_to_json_text(after));
        else
            EXPECT_EQ(loaded, native_task_store_to_json_text(before)) << static_cast<int>(step);
        // The next save goes through and writes the new map.
        ASSERT_TRUE(test::save_store(ledger, after));
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)),
                  native_task_store_to_json_text(after));
    }
}

// When the hook answers kNoHardLinks at the link step, the save makes the previous copy by
// copying. The link count of 1 shows it is not the ledger's file under another name.
TEST_F(LedgerTest, WithoutHardLinksThePreviousIsADurableCopy) {
    ASSERT_TRUE(test::save_store(ledger, store_with("old", 1)));
    set_ledger_fault_hook([](SaveStep s) { return s == SaveStep::link_previous ? kNoHardLinks : 0; });
    ASSERT_TRUE(test::save_store(ledger, store_with("new", 2)));
    EXPECT_EQ(read_file(previous), native_task_store_to_json_text(store_with("old", 1)));
    EXPECT_EQ(fs::hard_link_count(previous), 1u);
    // A failure while copying or syncing that copy fails the save. The ledger keeps the "new" map
    // and the previous copy keeps the "old" one.
    for (SaveStep step : {SaveStep::copy_previous, SaveStep::sync_previous}) {
        set_ledger_fault_hook([step](SaveStep s) {
            if (s == SaveStep::link_previous) return kNoHardLinks;
            return s == step ? EIO : 0;
        });
        EXPECT_FALSE(test::save_store(ledger, store_with("newer", 3)));
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)),
                  native_task_store_to_json_text(store_with("new", 2)));
        EXPECT_EQ(read_file(previous), native_task_store_to_json_text(store_with("old", 1)));
    }
}

// A child process saves an ever-growing counter and reports each save that
// returned; it is killed at a random moment. Every load must then give the
// last reported state or the one being written, never less, never nothing.
TEST_F(LedgerTest, SurvivesSigkillAtRandomMoments) {
    int rounds = 200;
    // The environment can change the number of rounds. The fixed seed repeats the same kill times
    // in every run.
    if (const char* env = std::getenv("VARN_LEDGER_KILL_ROUNDS")) rounds = std::atoi(env);
    std::mt19937 rng(12345);
    std::uint64_t committed = 0;
    // Thirty filler tasks make each save bigger, which widens the window in which a kill can land
    // mid-save.
    NativeTaskStore filler;
    for (int i = 0; i < 30; ++i) {
        const std::string id = "filler-" + std::to_string(i);
        filler[id] = store_with(id, 1).begin()->second;
    }

    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // The child carries on from the counter on disk, so the counter keeps rising from
            // round to round.
            NativeTaskStore s = read_native_task_store(ledger);
            std::uint64_t n = s.count("counter") ? s["counter"].updatedAt : 0;
            for (auto& [k, v] : filler) s[k] = v;
            for (;;) {
                ++n;
                s["counter"] = store_with("counter", n).begin()->second;
                if (!test::save_store(ledger, s)) ::_exit(3);
                // Reported only after save_store returned, so a reported value counts as written.
                if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
            }
        }
        ::close(fds[1]);
        // The kill lands at a random time between 0 and 3999 microseconds after the fork.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child leaves on its own only through _exit 3 or 4, after a failed save or write.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed with " << WEXITSTATUS(status);
        // If the child was killed before it reported anything, the last committed value stands.
        // The read loop ends at EOF, since the only write end closed when the child died.
        std::uint64_t reported = committed, value = 0;
        while (::read(fds[0], &value, sizeof value) == sizeof value) reported = value;
        ::close(fds[0]);

        const NativeTaskStore loaded = read_native_task_store(ledger);
        const std::uint64_t on_disk = loaded.count("counter") ? loaded.at("counter").updatedAt : 0;
        // For example, with 41 reported, only 41 or a saved but unreported 42 may be loaded.
        ASSERT_TRUE(on_disk == reported || on_disk == reported + 1)
            << "round " << round << ": reported " << reported << ", loaded " << on_disk;
        // A loaded map is either empty of the counter or holds all 30 fillers plus the counter,
        // never part of a save.
        ASSERT_TRUE(on_disk == 0 || loaded.size() == filler.size() + 1);
        // Becomes the floor for the next round's reported value.
        committed = on_disk;
    }
    // No ledger was ever found unreadable.
    for (const auto& n : names()) EXPECT_FALSE(n.find(".corrupt-") != std::string::npos) << n;
}

}  // namespace
}  // namespace varn::agent_runtime
