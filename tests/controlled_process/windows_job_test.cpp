// Programs in a job object: output, exit codes, standard input, the
// environment allow list, and a tree that ends with its job.
#include "controlled_process/job.hpp"
#include "controlled_process/runner.hpp"
#include "controlled_process/texts.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace varn::controlled_process {
namespace {

using namespace std::chrono_literals;

// The ids of every process below `root`, found through their parents.
std::set<DWORD> descendants_of(DWORD root) {
    // The root seeds the set so its direct children are found; it is erased again before
    // returning.
    std::set<DWORD> found{root};
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // A failed snapshot gives an empty set, which keeps the caller's wait going until its
    // time-out.
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    std::vector<std::pair<DWORD, DWORD>> pairs;  // (pid, parent)
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry))
        pairs.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    ::CloseHandle(snapshot);
    // Passes repeat until one adds nothing, because a child may be listed before its parent; each
    // pass adds only processes whose parent is already in the set.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : pairs)
            if (found.contains(parent) && found.insert(pid).second) grew = true;
    }
    found.erase(root);
    return found;
}

bool running(DWORD pid) {
    // A process that has gone cannot be opened and counts as not running.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return false;
    // A zero-length wait times out only while the process still runs.
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

TEST(WindowsProcess, OutputExitCodesAndInput) {
    struct Case {
        const char* command;
        std::optional<std::string> input;
        const char* out;
        int exit_code;
    } cases[] = {
        {"echo hello", std::nullopt, "hello\r\n", 0},
        {"exit 3", std::nullopt, "", 3},
        {"more", std::string("first\r\nsecond\r\n"), "first\r\nsecond\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        RunOptions options;
        options.input = c.input;
        auto outcome = run_controlled_process("cmd.exe", {"/c", c.command}, "", {}, options);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->stdout_text, c.out);
        EXPECT_EQ(outcome->exit_code, c.exit_code);
        EXPECT_EQ(outcome->stop_reason, std::nullopt);
        // Every run here is in a job object, so the tree always counts as bounded.
        EXPECT_TRUE(outcome->process_tree_bounded);
    }
}

TEST(WindowsProcess, RefusalsAndStartFailures) {
    // Batch names are refused by their extension in any case, before any start is tried.
    EXPECT_EQ(run_controlled_process("RUN.BAT", {}, "", {}).error(), kBatchRefused);
    EXPECT_EQ(run_controlled_process("go.Cmd", {}, "", {}).error(), kBatchRefused);
    auto missing = run_controlled_process("no-such-program-here.exe", {}, "", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(kCommandStartErrorPrefix)) << missing.error();
    // The missing program gives the start prefix and errno 2 at the end.
    EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
    // A stopped task starts nothing.
    auto stopped = run_controlled_process("cmd.exe", {"/c", "echo x"}, "", [] { return true; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->stop_reason, StopReason::cancelled);
    EXPECT_EQ(stopped->exit_code, -1);
}

TEST(WindowsProcess, OnlyTheAllowListedVariablesPass) {
    // The variable is set in this process and removed right after the run; cmd's `set` must not
    // list it but must list SystemRoot, which the allow list passes.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VARN_PRIVATE_TOKEN", L"secret"));
    auto outcome = run_controlled_process("cmd.exe", {"/c", "set"}, "", {});
    ::SetEnvironmentVariableW(L"VARN_PRIVATE_TOKEN", nullptr);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->stdout_text.find("VARN_PRIVATE_TOKEN"), std::string::npos);
    EXPECT_NE(outcome->stdout_text.find("SystemRoot="), std::string::npos) << outcome->stdout_text;
}

// Arguments reach the child as written: blanks, quotes and trailing
// backslashes survive the command line.
TEST(WindowsProcess, ArgumentsSurviveTheCommandLine) {
    SpawnRequest request;
    request.program = "cmd.exe";
    // Each argument with a blank, embedded quotes or a trailing backslash must be quoted and
    // escaped so the child splits its command line back into the same words.
    request.args = {"/c", "echo", "a b", "say \"hi\"", "end\\"};
    request.env = child_environment();
    auto child = spawn_job_bounded(request);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(child->wait());
    OutputCapture out;
    // stdout is drained after the wait, so the whole echo line has been written.
    ASSERT_TRUE(drain_pipe(out, child->stdout_fd()));
    // cmd.exe echoes its command line as it got it, quotes included.
    EXPECT_EQ(out.kept, "\"a b\" \"say \\\"hi\\\"\" end\\\r\n");
}

TEST(WindowsProcess, TheWholeTreeEndsWithItsJob) {
    // A child that starts two more and waits: a time-out must end all three.
    SpawnRequest request;
    request.program = "cmd.exe";
    // `start /b` runs a second cmd.exe in the background, so the tree holds that cmd, its ping and
    // the foreground ping.
    request.args = {"/c", "start /b cmd.exe /c ping -n 60 127.0.0.1 >nul & ping -n 60 127.0.0.1 >nul"};
    request.env = child_environment();
    auto child = spawn_job_bounded(request);
    ASSERT_TRUE(child) << child.error().text;
    std::set<DWORD> tree;
    // Polled until at least two descendants appear or 5 s pass, since they start after spawn
    // returns.
    varn::test::wait_for(
        [&] {
            tree = descendants_of(static_cast<DWORD>(child->pid()));
            return tree.size() >= 2;
        },
        5s);
    ASSERT_GE(tree.size(), 2u);
    // Ending the job ends the child, which the test expects to report exit status 1.
    ASSERT_TRUE(child->terminate());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // Each descendant seen earlier must stop within 2 s, showing the job ended the whole tree.
    for (DWORD pid : tree) {
        EXPECT_TRUE(varn::test::wait_for([&] { return !running(pid); }, 2s))
            << "process " << pid << " outlived its job";
    }

    // A 500 ms limit against a ping of about a minute ends the run as a time-out with exit code
    // -1.
    auto timed =
        run_controlled_process("cmd.exe", {"/c", "ping -n 60 127.0.0.1 >nul"}, "", {}, RunOptions{.time_limit = 500ms});
    ASSERT_TRUE(timed) << timed.error();
    EXPECT_EQ(timed->stop_reason, StopReason::timeout);
    EXPECT_EQ(timed->exit_code, -1);
}

}  // namespace
}  // namespace varn::controlled_process
