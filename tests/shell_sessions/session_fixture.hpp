/*
 * Provides a temp folder, an app state whose task store holds running tasks t1 and t2 for alice
 * and tb for bob, and a fresh registry. Helpers build the worker context for a task and drive
 * start, read, write and stop through run_shell_session_operation, returning only the report's
 * state JSON. Polling helpers wait on session snapshots and on the pid files that test scripts
 * write into the folder.
 */
#pragma once
// A registry, a task map with running tasks and a granted temp folder, and
// helpers to drive sessions the way the tool calls do.
#include "agent_runtime/records.hpp"
#include "controlled_process/process_test_support.hpp"
#include "shell_sessions/registry.hpp"
#include "shell_sessions/texts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace varn::test {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_task("t1", "alice");
        add_task("t2", "alice");
        add_task("tb", "bob");
        registry = shell_sessions::make_shell_session_registry();
    }

    // emplace leaves an existing entry with the same id unchanged, which is why tests erase a task
    // before adding it again.
    void add_task(const std::string& id, const std::string& owner) {
        agent_runtime::NativeTask task;
        task.id = id;
        task.owner = owner;
        task.status = agent_runtime::TaskStatus::running;
        (*agent_runtime::native_task_store(state).lock())->emplace(id, task);
    }
    // The text must be a valid status name, because the result of task_status_from_text is
    // dereferenced unchecked.
    void set_task_status(const std::string& id, const std::string& status) {
        (*agent_runtime::native_task_store(state).lock())->at(id).status =
            *agent_runtime::task_status_from_text(status);
    }

    // The worker context checks its task through is_task_stopped for shell.session. It authorizes
    // a path only while revoked is false and the path begins with the temp folder's path, so
    // setting revoked makes every later check fail.
    shell_sessions::ShellSessionWorkerContext context(const std::string& task_id) {
        shell_sessions::ShellSessionWorkerContext c;
        c.state = &state;
        c.task_id = task_id;
        c.task_stopped = [this, task_id] { return agent_runtime::is_task_stopped(state, task_id, "shell.session"); };
        c.cwd = dir.str();
        c.authorize_path = [this](AppState&, const std::string& path) -> Result<std::string> {
            if (revoked.load() || path.rfind(dir.str(), 0) != 0)
                return std::unexpected(std::string("这个路径没有被 VOZE Rizuzav 授权。"));
            return path;
        };
        return c;
    }

    // Errors pass through unchanged; on success only the report's state is returned.
    Result<json::Value> run(const std::string& owner, const std::string& task, const std::string& call,
                            const shell_sessions::Input& input) {
        auto report = shell_sessions::run_shell_session_operation(*registry, owner, task, call, input, context(task));
        if (!report) return std::unexpected(report.error());
        return std::move(report->state);
    }

    // Starts run the script under /bin/sh -c in the temp folder, with a 30000 ms limit by default.
    Result<json::Value> start(const std::string& owner, const std::string& task, const std::string& call,
                              const std::string& script, std::uint64_t timeout_ms = 30000) {
        return run(owner, task, call, shell_sessions::Start{"/bin/sh", {"-c", script}, dir.str(), timeout_ms});
    }

    Result<json::Value> read(const std::string& owner, const std::string& task, const std::string& id,
                             std::uint64_t wait_ms = 0) {
        return run(owner, task, "r", shell_sessions::Read{id, wait_ms});
    }

    // Reads until `done` holds for the snapshot (at most ~10 s).
    template <typename F>
    json::Value read_until(const std::string& owner, const std::string& task, const std::string& id, F done) {
        // Returns the last snapshot seen, or an empty value if none was read, and records a
        // failure instead of aborting, so the caller's checks still run.
        json::Value last;
        for (int i = 0; i < 200; ++i) {
            auto r = read(owner, task, id, 50);
            if (!r) {
                ADD_FAILURE() << r.error();
                return last;
            }
            last = *r;
            if (done(last)) return last;
        }
        ADD_FAILURE() << "condition not reached: " << json::dump(last);
        return last;
    }

    // Waits for a pid file the script writes, and gives its pids.
    std::vector<long> wait_for_pids(const std::string& name, std::size_t count = 1) {
        std::vector<long> pids;
        // The file is read again on every poll, because the script may not have written all its
        // lines yet.
        if (varn::test::wait_for(
                [&] {
                    pids = read_pids(dir.path() / name);
                    return pids.size() >= count;
                },
                std::chrono::seconds(5)))
            return pids;
        ADD_FAILURE() << "no pid file " << name;
        return {};
    }

    static bool ended(const json::Value& s) { return s.at("status") != "running"; }

    TempDir dir;
    AppState state;
    std::atomic<bool> revoked{false};
    // Goes first when the test ends: it stops every session still running
    // and waits for them, as at the program's exit.
    std::shared_ptr<shell_sessions::ShellSessionRegistry> registry;
};

}  // namespace varn::test
