// The ledger under real disk faults and damaged files. A full or read-only
// disk is a small tmpfs that the test mounts (root only, as in CI); each case
// checks the answer during the fault, the answer once the disk is usable
// again, and the state after a restart (a fresh load from disk).
#include "agent_runtime/commands.hpp"
#include "agent_runtime/texts.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varn::agent_runtime {
namespace {

namespace fs = std::filesystem;
using test::parse_ok;
using test::read_file;
using test::write_file;

// A 256 KiB tmpfs that can be filled to the last byte and made read-only.
class SmallDisk {
public:
    SmallDisk() {
        if (::geteuid() != 0) {
            reason_ = "mounting a tmpfs needs root";
            return;
        }
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
            reason_ = "cannot mount a tmpfs: " + util::os_error_text(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    const std::string& unusable() const { return reason_; }
    fs::path path() const { return dir_.path(); }

    // Takes every free block.
    void fill() {
        const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {}
        ::close(fd);
        // Whatever a byte-sized write could still take.
        const int tail = ::open((dir_ / "filler").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (::write(tail, "f", 1) > 0) {}
        ::close(tail);
    }
    void free_space() { fs::remove(dir_ / "filler"); }
    void read_only(bool on) {
        // A save hands the previous copy it replaced to a thread that frees
        // it; a file system that still holds such a removed file refuses to
        // become read-only (EBUSY), so the fault waits for them.
        if (on) agent_runtime::wait_for_released_copies();
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, flags, "size=256k,mode=0700"), 0)
            << util::os_error_text(errno);
    }

private:
    test::TempDir dir_;
    bool mounted_ = false;
    std::string reason_;
};

std::string code_of(const Result<ToolResult>& r) {
    if (!r) return "error: " + r.error();
    if (!r->error) return r->success ? "ok" : "failed";
    return (*r->error)["code"].get<std::string>();
}

struct DiskFaultTest : ::testing::Test {
    SmallDisk disk;
    test::TempDir outside;
    fs::path data;
    fs::path granted = outside / "granted";
    std::unique_ptr<test::TestApp> app;
    test::FakeTools tools;

    void SetUp() override {
        if (!disk.unusable().empty()) GTEST_SKIP() << disk.unusable();
        data = disk.path() / "data";
        fs::create_directories(granted);
        restart();
    }
    // A new process: a fresh state loaded from disk.
    void restart() {
        app = std::make_unique<test::TestApp>(data);
        app->grant(granted);
        load_native_task_store(agent_runtime::native_task_store(app->state()), *app);
    }
    NativeTaskStore memory() { return **agent_runtime::native_task_store(app->state()).lock(); }

    Result<json::Value> begin(const std::string& id) { return agent_task_begin(id, "g", "o", *app, app->state()); }
    Done end(const std::string& id, const std::string& status) {
        return agent_task_end(id, "o", status, std::nullopt, *app, app->state(), *tools.table);
    }
    Result<json::Value> snapshot() { return agent_task_snapshot("o", *app, app->state()); }
    Done decide(const std::string& callId, bool allow) {
        return agent_approval_decide("t", callId, "o", allow, *app, app->state(), *tools.table);
    }
    Result<ToolResult> call(const std::string& callId, const std::string& name, json::Value input) {
        return run_tool_call(ToolCall{"t", callId, name, std::move(input)}, "o", *app, *tools.table);
    }
    json::Value write_input() { return json::Value{{"path", (granted / "new.txt").string()}, {"content", "x"}}; }
    json::Value shell_input() { return json::Value{{"program", "ls"}, {"cwd", granted.string()}}; }
};

// One operation whose save meets the fault: what it answers then, what its
// repeat answers once the disk is usable, and what a restart finds.
struct FaultCase {
    const char* name;
    std::function<void(DiskFaultTest&)> before;         // on a healthy disk
    std::function<std::string(DiskFaultTest&)> act;     // "ok" or "error: <text>"
    std::function<void(DiskFaultTest&)> check_memory;   // right after the failed save
    std::function<std::string(DiskFaultTest&)> repeat;  // once the disk is usable again
    std::function<void(DiskFaultTest&)> check_restart;  // after a fresh load
};

std::string done_text(const Done& d) { return d ? "ok" : "error: " + d.error(); }
template <typename T>
std::string result_text(const Result<T>& r) {
    return r ? "ok" : "error: " + r.error();
}

const FaultCase kFaultCases[] = {
    {"begin", [](DiskFaultTest&) {}, [](DiskFaultTest& t) { return result_text(t.begin("t")); },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().count("t"), 0u); },
     [](DiskFaultTest& t) { return result_text(t.begin("t")); },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").status, "pending"); }},
    {"end", [](DiskFaultTest& t) { ASSERT_TRUE(t.begin("t")); },
     [](DiskFaultTest& t) { return done_text(t.end("t", "cancelled")); },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").status, "pending"); },
     [](DiskFaultTest& t) { return done_text(t.end("t", "cancelled")); },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").status, "cancelled"); }},
    {"end, then a call of the ended task", [](DiskFaultTest& t) { ASSERT_TRUE(t.begin("t")); },
     [](DiskFaultTest& t) { return done_text(t.end("t", "failed")); }, [](DiskFaultTest&) {},
     [](DiskFaultTest& t) -> std::string {
         const Done ended = t.end("t", "failed");
         if (!ended) return done_text(ended);
         return code_of(t.call("c", "fs.write", t.write_input())) == "TASK_STOPPED" ? "ok" : "no";
     },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").status, "failed"); }},
    {"approval decision",
     [](DiskFaultTest& t) {
         ASSERT_TRUE(t.begin("t"));
         ASSERT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "APPROVAL_REQUIRED");
     },
     [](DiskFaultTest& t) { return done_text(t.decide("c", true)); },
     [](DiskFaultTest& t) {
         EXPECT_EQ(t.memory().at("t").calls.at("c").decision, std::nullopt);
         EXPECT_EQ(t.memory().at("t").status, "waiting_approval");
     },
     // The worker answers again and sends the call after its decision: it runs.
     [](DiskFaultTest& t) -> std::string {
         const Done decided = t.decide("c", true);
         if (!decided) return done_text(decided);
         return code_of(t.call("c", "shell.run", t.shell_input())) == "ok" ? "ok" : "no";
     },
     [](DiskFaultTest& t) {
         const SavedCall c = t.memory().at("t").calls.at("c");
         EXPECT_EQ(c.decision, true);
         ASSERT_TRUE(c.result);
         EXPECT_TRUE(c.result->success);
         EXPECT_EQ(t.tools.shell_runs, 1);
     }},
    {"admission of a call that may run", [](DiskFaultTest& t) { ASSERT_TRUE(t.begin("t")); },
     [](DiskFaultTest& t) {
         auto r = t.call("c", "fs.write", t.write_input());
         EXPECT_EQ(t.tools.writes, 0);
         return code_of(r);
     },
     [](DiskFaultTest& t) {
         const NativeTask task = t.memory().at("t");
         EXPECT_FALSE(task.calls.contains("c"));  // never ran: nothing left behind
         EXPECT_EQ(task.status, "pending");
         // Not blocked by a call that never ran.
     },
     [](DiskFaultTest& t) { return code_of(t.call("c", "fs.write", t.write_input())); },
     [](DiskFaultTest& t) {
         EXPECT_EQ(t.tools.writes, 1);
         const SavedCall c = t.memory().at("t").calls.at("c");
         ASSERT_TRUE(c.result);
         EXPECT_TRUE(c.result->success);
         EXPECT_FALSE(c.running);
     }},
    {"admission of a call that may run, then the task's completion",
     [](DiskFaultTest& t) { ASSERT_TRUE(t.begin("t")); },
     [](DiskFaultTest& t) { return code_of(t.call("c", "fs.write", t.write_input())); },
     [](DiskFaultTest& t) { EXPECT_FALSE(t.memory().at("t").calls.contains("c")); },
     [](DiskFaultTest& t) { return done_text(t.end("t", "completed")); },
     [](DiskFaultTest& t) {
         const NativeTask task = t.memory().at("t");
         EXPECT_EQ(task.status, "completed");
         EXPECT_TRUE(task.calls.empty());
         EXPECT_EQ(t.tools.writes, 0);
     }},
    {"admission of a call that needs approval, then the task's completion",
     [](DiskFaultTest& t) { ASSERT_TRUE(t.begin("t")); },
     [](DiskFaultTest& t) { return code_of(t.call("c", "shell.run", t.shell_input())); },
     [](DiskFaultTest& t) {
         const NativeTask task = t.memory().at("t");
         EXPECT_FALSE(task.calls.contains("c"));
         EXPECT_EQ(task.status, "pending");
         EXPECT_FALSE(task.currentStep);
     },
     [](DiskFaultTest& t) { return done_text(t.end("t", "completed")); },
     [](DiskFaultTest& t) {
         EXPECT_EQ(t.memory().at("t").status, "completed");
         EXPECT_TRUE(t.memory().at("t").calls.empty());
     }},
    {"approval decision, then the same decision again",
     [](DiskFaultTest& t) {
         ASSERT_TRUE(t.begin("t"));
         ASSERT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "APPROVAL_REQUIRED");
     },
     [](DiskFaultTest& t) { return done_text(t.decide("c", true)); },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").calls.at("c").decision, std::nullopt); },
     [](DiskFaultTest& t) { return done_text(t.decide("c", true)); },
     [](DiskFaultTest& t) {
         EXPECT_EQ(t.memory().at("t").status, "pending");
         EXPECT_EQ(t.memory().at("t").calls.at("c").decision, true);
         EXPECT_EQ(t.tools.shell_runs, 0);
         // Answered once: a third sending is the plain second decision.
         EXPECT_EQ(done_text(t.decide("c", true)), "error: " + std::string(texts::kApprovalStoppedOrMismatch));
         EXPECT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "ok");
         EXPECT_EQ(t.tools.shell_runs, 1);
     }},
    {"approval refusal, then the same refusal again",
     [](DiskFaultTest& t) {
         ASSERT_TRUE(t.begin("t"));
         ASSERT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "APPROVAL_REQUIRED");
     },
     [](DiskFaultTest& t) { return done_text(t.decide("c", false)); },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").calls.at("c").decision, std::nullopt); },
     [](DiskFaultTest& t) { return done_text(t.decide("c", false)); },
     [](DiskFaultTest& t) {
         EXPECT_EQ(t.memory().at("t").calls.at("c").decision, false);
         EXPECT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "USER_DENIED");
         EXPECT_EQ(t.tools.shell_runs, 0);
     }},
    {"approval decision, then a snapshot",
     [](DiskFaultTest& t) {
         ASSERT_TRUE(t.begin("t"));
         ASSERT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "APPROVAL_REQUIRED");
     },
     [](DiskFaultTest& t) { return done_text(t.decide("c", true)); }, [](DiskFaultTest&) {},
     // The snapshot shows the call still waiting (nothing of the failed
     // decision); the decision sent again is recorded.
     [](DiskFaultTest& t) {
         auto snapshot = t.snapshot();
         if (!snapshot) return result_text(snapshot);
         EXPECT_EQ((*snapshot)[0]["calls"]["c"]["decision"], nullptr);
         EXPECT_EQ((*snapshot)[0]["status"], "waiting_approval");
         return done_text(t.decide("c", true));
     },
     [](DiskFaultTest& t) {
         EXPECT_EQ(t.memory().at("t").calls.at("c").decision, true);
         EXPECT_EQ(t.tools.shell_runs, 0);
     }},
    {"a new task, then a snapshot", [](DiskFaultTest&) {}, [](DiskFaultTest& t) { return result_text(t.begin("t")); },
     [](DiskFaultTest&) {},
     [](DiskFaultTest& t) {
         auto snapshot = t.snapshot();
         if (!snapshot) return result_text(snapshot);
         EXPECT_EQ(snapshot->size(), 0u);
         return result_text(t.begin("t"));
     },
     [](DiskFaultTest& t) { EXPECT_EQ(t.memory().at("t").status, "pending"); }},
};

// Runs every case: `fault` makes the disk unusable, `mend` usable again.
void run_fault_cases(DiskFaultTest& t, int error, const std::function<void()>& fault,
                     const std::function<void()>& mend) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(t.data);
        t.tools.writes = 0;
        t.tools.shell_runs = 0;
        t.restart();
        c.before(t);
        fault();
        EXPECT_EQ(c.act(t), "error: " + util::os_error_text(error));
        c.check_memory(t);
        // Nothing half written is left to hold the space.
        for (const auto& e : fs::directory_iterator(t.data))
            EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
        // Still unusable: a repeat must not report success without the save.
        EXPECT_NE(c.repeat(t), "ok");
        mend();
        EXPECT_EQ(c.repeat(t), "ok");
        t.restart();
        c.check_restart(t);
    }
}

TEST_F(DiskFaultTest, FullDiskThenSpaceFreedThenRestart) {
    run_fault_cases(
        *this, ENOSPC, [&] { disk.fill(); }, [&] { disk.free_space(); });
}

TEST_F(DiskFaultTest, ReadOnlyDiskThenWritableThenRestart) {
    run_fault_cases(
        *this, EROFS, [&] { disk.read_only(true); }, [&] { disk.read_only(false); });
}

std::string text_of(const NativeTaskStore& store) { return native_task_store_to_json_text(store); }

// A change answered as failed is not kept: the map is as it was before the
// call, a snapshot shows nothing of it once the disk takes saves again, and
// neither a later save nor a restart brings it back.
TEST_F(DiskFaultTest, AChangeAnsweredAsFailedIsNotKept) {
    struct Row {
        const char* name;
        std::function<void(DiskFaultTest&)> before;
        std::function<std::string(DiskFaultTest&)> act;
    };
    const auto parked = [](DiskFaultTest& t) {
        ASSERT_TRUE(t.begin("t"));
        ASSERT_EQ(code_of(t.call("c", "shell.run", t.shell_input())), "APPROVAL_REQUIRED");
    };
    const Row rows[] = {
        {"a task's begin", [](DiskFaultTest&) {}, [](DiskFaultTest& t) { return result_text(t.begin("t")); }},
        {"a task's end", [](DiskFaultTest& t) { ASSERT_TRUE(t.begin("t")); },
         [](DiskFaultTest& t) { return done_text(t.end("t", "cancelled")); }},
        {"the completion of a task whose session still runs",
         [](DiskFaultTest& t) {
             ASSERT_TRUE(t.begin("t"));
             t.tools.running_session = "t";
         },
         [](DiskFaultTest& t) { return done_text(t.end("t", "completed")); }},
        {"an approval", parked, [](DiskFaultTest& t) { return done_text(t.decide("c", true)); }},
        {"a refusal", parked, [](DiskFaultTest& t) { return done_text(t.decide("c", false)); }},
        {"a call the policy refuses",
         [](DiskFaultTest& t) {
             ASSERT_TRUE(t.begin("t"));
             write_file(t.outside / "secret.txt", "s");
         },
         [](DiskFaultTest& t) {
             return code_of(t.call("r", "fs.read", json::Value{{"path", t.outside / "secret.txt"}}));
         }},
        {"the user's refusal sent again",
         [&](DiskFaultTest& t) {
             parked(t);
             ASSERT_TRUE(t.decide("c", false));
         },
         [](DiskFaultTest& t) { return code_of(t.call("c", "shell.run", t.shell_input())); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data);
        restart();
        row.before(*this);
        const NativeTaskStore before = memory();
        disk.fill();
        EXPECT_EQ(row.act(*this), "error: " + util::os_error_text(ENOSPC));
        EXPECT_EQ(text_of(memory()), text_of(before));
        disk.free_space();
        // Nothing unsaved for a snapshot to write and show.
        auto shown = snapshot();
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(text_of(memory()), text_of(before));
        json::Value expected = json::Value::array();
        for (const auto& [id, task] : before) expected.push_back(task_to_json(task));
        EXPECT_TRUE(json::equal(*shown, expected));
        // A later change's save writes none of it either.
        ASSERT_TRUE(begin("other"));
        restart();
        NativeTaskStore after = memory();
        after.erase("other");
        NativeTaskStore recovered = before;
        recover_task_store(recovered);
        EXPECT_EQ(text_of(after), text_of(recovered));
        EXPECT_EQ(tools.shell_runs, 0);
        tools.running_session.reset();
    }
}

// A tool that ran cannot be taken back: its result stays in memory, the
// answer says so, and the next save writes it. Until then the file shows
// the call running, which a restart reports as interrupted, never as not run.
TEST_F(DiskFaultTest, AResultWhoseSaveFailedIsKeptAndSaidSo) {
    const auto write = tools.file.write_file_guarded;
    tools.file.write_file_guarded = [this, write](AppState& st, const std::string& path, const std::string& content,
                                                  bool overwrite) {
        auto written = write(st, path, content, overwrite);
        disk.fill();
        return written;
    };
    const std::string kept = std::string(texts::kResultKeptUnsavedPrefix) + util::os_error_text(ENOSPC);
    for (bool restart_first : {true, false}) {
        SCOPED_TRACE(restart_first ? "restarted while the disk is full" : "space freed first");
        fs::remove_all(data);
        fs::remove_all(granted / "new.txt");
        tools.writes = 0;
        restart();
        ASSERT_TRUE(begin("t"));
        const auto r = call("c", "fs.write", write_input());
        EXPECT_EQ(tools.writes, 1);
        EXPECT_EQ(r ? std::string("answered a result") : r.error(), kept);
        const SavedCall in_memory = memory().at("t").calls.at("c");
        EXPECT_FALSE(in_memory.running);
        ASSERT_TRUE(in_memory.result);
        EXPECT_TRUE(in_memory.result->success);
        // Still full: sent again, the kept result is answered only with its save.
        EXPECT_EQ(code_of(call("c", "fs.write", write_input())), "error: " + util::os_error_text(ENOSPC));
        if (restart_first) {
            restart();
            EXPECT_EQ(memory().at("t").status, "blocked");
            EXPECT_EQ(memory().at("t").calls.at("c").result->error.value()["code"], "EXECUTION_INTERRUPTED");
            disk.free_space();
            auto shown = snapshot();
            ASSERT_TRUE(shown) << shown.error();
            EXPECT_EQ((*shown)[0]["calls"]["c"]["result"]["error"]["code"], "EXECUTION_INTERRUPTED");
        } else {
            disk.free_space();
            auto shown = snapshot();
            ASSERT_TRUE(shown) << shown.error();
            EXPECT_EQ((*shown)[0]["calls"]["c"]["result"]["success"], true);
            EXPECT_EQ(code_of(call("c", "fs.write", write_input())), "ok");
            restart();
            EXPECT_TRUE(memory().at("t").calls.at("c").result->success);
        }
        EXPECT_EQ(tools.writes, 1);
    }
}

TEST_F(DiskFaultTest, ADamagedLedgerThatCannotBeSetAsideIsNotKeptAsThePrevious) {
    // Read-only during the load: the damaged ledger stays where it is. The
    // first save afterwards must replace it without copying it over the good
    // previous copy.
    fs::create_directories(data);
    const std::string good = native_task_store_to_json_text(NativeTaskStore{
        {"good", NativeTask{"good", "g", "o", TaskStatus::pending, std::nullopt, {}, std::nullopt, 1}}});
    write_file(app->ledger(), "{junk");
    write_file(app->ledger().string() + ".previous", good);
    disk.read_only(true);
    restart();
    disk.read_only(false);
    EXPECT_EQ(memory().count("good"), 1u);
    ASSERT_TRUE(fs::exists(app->ledger()));
    ASSERT_TRUE(begin("t"));
    EXPECT_EQ(read_file(app->ledger().string() + ".previous"), good);
    restart();
    EXPECT_EQ(memory().count("t"), 1u);
    EXPECT_EQ(memory().count("good"), 1u);
}

// ---- Damaged files ------------------------------------------------------

struct DamagedFileTest : ::testing::Test {
    test::TempDir dir;
    fs::path ledger = dir / std::string(kLedgerFileName);
    fs::path previous = dir / (std::string(kLedgerFileName) + ".previous");

    std::vector<std::string> set_aside() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().find(".corrupt-") != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    }
    void clear() {
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    }
};

NativeTaskStore one_task(const std::string& id) {
    NativeTaskStore s;
    s[id] = NativeTask{id, "goal", "owner", TaskStatus::pending, std::nullopt, {}, std::nullopt, 1};
    return s;
}

// What can stand under the ledger's or the previous copy's name.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> place;
};

const std::string kGood = native_task_store_to_json_text(one_task("good"));

const Damage kDamages[] = {
    {"truncated", [](const fs::path& p) { write_file(p, kGood.substr(0, kGood.size() - 3)); }},
    {"wrong type",
     [](const fs::path& p) {
         write_file(p, R"({"t":{"id":"t","goal":5,"owner":"o","status":"pending","calls":{},"updatedAt":1}})");
     }},
    {"calls not a map",
     [](const fs::path& p) {
         write_file(p, R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":[],"updatedAt":1}})");
     }},
    {"junk", [](const fs::path& p) { write_file(p, std::string("\x00\x01junk\xff", 7)); }},
    {"unknown status",
     [](const fs::path& p) {
         write_file(p, R"({"t":{"id":"t","goal":"g","owner":"o","status":"zzz","calls":{},"updatedAt":1}})");
     }},
    {"task filed under another id",
     [](const fs::path& p) {
         write_file(p, R"({"t":{"id":"u","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":1}})");
     }},
    {"call filed under another id",
     [](const fs::path& p) {
         write_file(p, R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{"a":)"
                       R"({"request":{"taskId":"t","callId":"b","name":"fs.read","input":null},"running":false}},)"
                       R"("updatedAt":1}})");
     }},
    {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    {"larger than the cap (sparse)",
     [](const fs::path& p) {
         write_file(p, kGood);
         fs::resize_file(p, texts::kMaxLedgerBytes + 1);
     }},
};

TEST_F(DamagedFileTest, DamagedLedgerFallsBackToThePreviousCopyAndIsSetAside) {
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        clear();
        d.place(ledger);
        write_file(previous, kGood);
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)), kGood);
        EXPECT_FALSE(fs::exists(fs::symlink_status(ledger)));
        EXPECT_EQ(set_aside().size(), 1u);
        // The next save leaves the good copy alone; a restart loads what it wrote.
        ASSERT_TRUE(test::save_store(ledger, one_task("new")));
        EXPECT_EQ(read_file(previous), kGood);
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)),
                  native_task_store_to_json_text(one_task("new")));
    }
}

TEST_F(DamagedFileTest, DamagedPreviousCopyWithoutALedgerStartsEmpty) {
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        clear();
        d.place(previous);
        EXPECT_TRUE(read_native_task_store(ledger).empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
        EXPECT_EQ(set_aside().size(), 1u);
        ASSERT_TRUE(test::save_store(ledger, one_task("new")));
        ASSERT_TRUE(test::save_store(ledger, one_task("newer")));
        EXPECT_EQ(read_file(previous), native_task_store_to_json_text(one_task("new")));
        EXPECT_EQ(native_task_store_to_json_text(read_native_task_store(ledger)),
                  native_task_store_to_json_text(one_task("newer")));
    }
}

// A file of gigabytes under the ledger's name (zeros from a damaged disk,
// a copy gone wrong; or a ledger that starts well and turns into zeros) is
// told from the bytes read before its damage: memory for those, not for the
// file. Each start runs in a child process, so that its peak is its own.
struct LoadPeak {
    long kib = -1;  // the resident peak's growth during the load
    std::size_t tasks = 0;
};

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

LoadPeak load_in_child(const fs::path& ledger) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Peak reset to what the child holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long start = status_kib("VmRSS:");
        const std::size_t tasks = read_native_task_store(ledger).size();
        const long peak = status_kib("VmHWM:");
        const std::string out = std::to_string(peak - start) + " " + std::to_string(tasks);
        const bool sent = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    char buf[64] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    LoadPeak out;
    if (n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) std::sscanf(buf, "%ld %zu", &out.kib, &out.tasks);
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kShadowOfRoomIsResident = true;
#else
constexpr bool kShadowOfRoomIsResident = false;
#endif

TEST_F(DamagedFileTest, AHugeLedgerThatIsNotOneIsSetAsideInBoundedMemory) {
    // Well below the file's size: a rule that the damage is not read, not a
    // speed goal (bench/ledger_load_bench times it against a good start).
    constexpr long kBoundKib = 64 << 10;
    constexpr std::uintmax_t kHuge = std::uintmax_t{1900} << 20;  // under the size cap: it is read
    ASSERT_LT(kHuge, texts::kMaxLedgerBytes);

    // A good start: one task holding a 4 MiB output, then zeros where the
    // ledger's end should be.
    NativeTaskStore big = one_task("big");
    SavedCall call;
    call.request = ToolCall{"big", "c", "fs.read", json::Value{{"path", "/x"}}};
    call.result = new_tool_result(call.request);
    call.result->output = json::Value{{"content", std::string(4 << 20, 'x')}};
    big["big"].calls["c"] = call;
    std::string good_start = native_task_store_to_json_text(big);
    good_start.pop_back();

    struct Case {
        const char* name;
        std::string start;
    };
    const Case cases[] = {{"zeros", ""}, {"a good start, then zeros", good_start}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        write_file(ledger, c.start);
        fs::resize_file(ledger, kHuge);  // sparse: costs no disk
        write_file(previous, kGood);
        const LoadPeak peak = load_in_child(ledger);
        ASSERT_GE(peak.kib, 0) << "the child's load failed";
        // Under the address sanitizer the shadow of the room taken for the
        // whole file (once the first bytes read as a ledger) is resident,
        // though the room itself is never touched.
        if (!kShadowOfRoomIsResident || c.start.empty()) {
            EXPECT_LT(peak.kib, kBoundKib);
        }
        EXPECT_EQ(peak.tasks, 1u);  // the previous copy's
        // Set aside whole, under the name a damaged ledger gets.
        const std::vector<std::string> aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::file_size(dir / aside[0]), kHuge);
        EXPECT_FALSE(fs::exists(ledger));
        // The ledger works: the good copy loads, a save goes through and
        // loads at the next start.
        NativeTaskStore loaded = read_native_task_store(ledger);
        EXPECT_EQ(native_task_store_to_json_text(loaded), kGood);
        loaded["new"] = one_task("new").at("new");
        ASSERT_TRUE(commit_native_task_store_at(ledger, loaded, "new"));
        EXPECT_EQ(read_native_task_store(ledger).size(), 2u);
        EXPECT_EQ(read_file(previous), kGood);
    }
}

}  // namespace
}  // namespace varn::agent_runtime
