// The one-shot runner and shell.run against real /bin/sh children.
#include "controlled_process/child_io.hpp"
#include "controlled_process/runner.hpp"
#include "controlled_process/texts.hpp"
#include "process_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

namespace cp = varn::controlled_process;
using namespace std::chrono_literals;
using varn::test::TempDir;

namespace {

// Registering the environment at static initialisation makes its SetUp prepare process containment
// once, before any test here runs; gtest takes ownership of the object, and the pointer is kept
// only so the call has somewhere to happen.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new varn::test::ContainmentEnvironment);

// A stop check that never asks for a stop, so each run below ends only by exit, time limit or the
// rule under test.
const cp::StopCheck kNeverStopped = [] { return false; };

// Builds a shell.run input that hands `script` to /bin/sh -c in `cwd`; the 20000 ms default leaves
// room for slow machines, while the upper-bound test passes 120000 and the time-out test 2000.
cp::ShellInput sh(std::string script, std::string cwd, std::uint64_t timeout_ms = 20000) {
    cp::ShellInput c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.cwd = std::move(cwd);
    c.timeoutMs = timeout_ms;
    return c;
}

// The run as the tool answers it: its result object.
varn::json::Value object(const cp::ProcessOutcome& r) { return cp::shell_result_object(r); }
// The key must be present in the result object and hold a string, as stdout and stderr do.
std::string text(const cp::ProcessOutcome& r, const char* key) { return object(r).at(key).get<std::string>(); }

// shell.run as the tool runs it: in the folder its input names.
std::expected<cp::ProcessOutcome, std::string> run_shell(const cp::ShellInput& input, const cp::StopCheck& stopped) {
    // The folder to run in is the input's own cwd, so these tests reach the same start path as the
    // tool.
    return cp::run_shell_command(input, input.cwd, stopped);
}

}  // namespace

// Only a final .bat or .cmd counts, in any letter case: a bare ".bat" name, a trailing slash, a
// later ".exe", a dotted folder or another extension such as .btm does not.
TEST(BatchRule, ExtensionsInAnyCase) {
    const struct {
        const char* program;
        bool batch;
    } cases[] = {
        {"/tools/RUN.BAT", true}, {"go.Cmd", true},      {"build.CMD", true},
        {"run.Bat", true},        {"go.cmd.exe", false}, {"/x/.bat", false},
        {"x.btm", false},         {"/bin/sh", false},    {"..", false},
        {"a/b.c/tool", false},    {"x.bat/", false},     {"tool.cmd.exe", false},
    };
    // The program name is streamed into a failure so the wrong row is named.
    for (const auto& c : cases) EXPECT_EQ(cp::is_batch_program(c.program), c.batch) << c.program;
}

TEST(OutputCapture, KeepsHeadAndSlidingTail) {
    cp::OutputCapture c;
    // One byte short of the limit nothing is cut; then 'b' fills the kept head to exactly
    // OUTPUT_LIMIT_BYTES and 'c' overflows it, so truncated is set, kept ends in 'b' and the
    // sliding tail of OUTPUT_TAIL_BYTES ends in "bc".
    cp::capture_bytes(c, std::string(cp::OUTPUT_LIMIT_BYTES - 1, 'a'));
    EXPECT_FALSE(c.truncated);
    cp::capture_bytes(c, "bc");
    EXPECT_TRUE(c.truncated);
    EXPECT_EQ(c.kept.size(), cp::OUTPUT_LIMIT_BYTES);
    EXPECT_EQ(c.kept.back(), 'b');
    EXPECT_EQ(c.tail.size(), cp::OUTPUT_TAIL_BYTES);
    EXPECT_EQ(c.tail.substr(c.tail.size() - 2), "bc");
}

TEST(ControlledProcess, LimitsAndBatchRefusal) {
    TempDir dir;
    // "/nonexistent/" is 13 characters, so substr(13) leaves 487 of s500 for a 500-character path
    // and 488 of s501 for 501, one over.
    const std::string s500(500, 'p'), s501(501, 'p');
    std::string three_byte;
    // 5334 characters are far below 16000 but take 16002 bytes, so the row that refuses this
    // argument shows the limit counts bytes: 16000 'a' pass, 16001 fail.
    for (int i = 0; i < 5334; ++i) three_byte += "\xe4\xb8\x80";  // 16002 bytes
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string expected;  // empty: passes the limits (and fails to start instead)
    } cases[] = {
        {"", {}, std::string(cp::kArgsOrTimeoutInvalid)},
        {"/nonexistent/" + s500.substr(13), {}, ""},
        {"/nonexistent/" + s501.substr(13), {}, std::string(cp::kArgsOrTimeoutInvalid)},
        {"/nonexistent/x", std::vector<std::string>(80, "a"), ""},
        {"/nonexistent/x", std::vector<std::string>(81, "a"), std::string(cp::kArgsOrTimeoutInvalid)},
        {"/nonexistent/x", {std::string(16000, 'a')}, ""},
        {"/nonexistent/x", {std::string(16001, 'a')}, std::string(cp::kArgsOrTimeoutInvalid)},
        {"/nonexistent/x", {three_byte}, std::string(cp::kArgsOrTimeoutInvalid)},
        {"C:/tools/RUN.BAT", {}, std::string(cp::kBatchRefused)},
        {"go.Cmd", {}, std::string(cp::kBatchRefused)},
    };
    // Each row either breaks one limit and is refused before anything starts, or sits exactly at
    // it (500-character path, 80 arguments, 16000 bytes) and then fails to start because
    // /nonexistent does not exist; batch names are refused although the files do not exist either.
    for (const auto& c : cases) {
        auto r = cp::run_controlled_process(c.program, c.args, dir.str(), kNeverStopped);
        ASSERT_FALSE(r.has_value()) << c.program;
        // A start failure arrives as the start prefix plus the system text and its errno, 2 for a
        // missing file.
        if (c.expected.empty())
            EXPECT_EQ(r.error(), std::string(cp::kCommandStartErrorPrefix) + "No such file or directory (os error 2)");
        else
            EXPECT_EQ(r.error(), c.expected);
    }
}

TEST(ControlledProcess, StartFailuresAreTexts) {
    TempDir dir;
    // A missing working folder fails at start with the same errno-2 text as a missing program.
    auto missing_cwd = cp::run_controlled_process("/bin/true", {}, dir.str() + "/nope", kNeverStopped);
    ASSERT_FALSE(missing_cwd);
    EXPECT_EQ(missing_cwd.error(),
              std::string(cp::kCommandStartErrorPrefix) + "No such file or directory (os error 2)");
    // Found through the child's PATH.
    auto by_name = cp::run_controlled_process("true", {}, dir.str(), kNeverStopped);
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_EQ(by_name->exit_code, 0);
    // No job group remains once a normal run has returned.
    EXPECT_TRUE(varn::test::remaining_job_groups().empty());
}

TEST(ControlledProcess, PreStoppedTaskStartsNothing) {
    TempDir dir;
    const auto marker = dir.path() / "ran";
    int asked = 0;
    // The stop check already answers true, so the run must report a cancel without starting the
    // shell.
    auto r = cp::run_controlled_process("/bin/sh", {"-c", "touch " + marker.string()}, dir.str(), [&] {
        ++asked;
        return true;
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stop_reason, cp::StopReason::cancelled);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->stdout_text, "");
    EXPECT_EQ(r->stderr_text, "");
    EXPECT_FALSE(r->stdout_truncated);
    // The check is asked exactly once, before any start.
    EXPECT_EQ(asked, 1);
    // never_within watches for 100 ms so that a late start would still show as the marker
    // appearing.
    EXPECT_TRUE(varn::test::never_within([&] { return std::filesystem::exists(marker); }, 100ms))
        << "the cancelled command ran";

    // The same through shell.run, where the cancel shows in the result object as "CANCELLED".
    auto shell = run_shell(sh("touch " + marker.string(), dir.str()), [] { return true; });
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ(shell->exit_code, -1);
    EXPECT_EQ(object(*shell).at("stopReason"), "CANCELLED");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ControlledProcess, ExitStatusesAndSignals) {
    TempDir dir;
    const struct {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -SEGV $$", 139}, {"kill -KILL $$", 137}};
    for (const auto& c : cases) {
        auto r = cp::run_controlled_process("/bin/sh", {"-c", c.script}, dir.str(), kNeverStopped);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, c.code) << c.script;
        // Neither a normal exit nor a death by signal sets a stop reason.
        EXPECT_FALSE(r->stop_reason.has_value());
    }
}

TEST(ControlledProcess, OutputIsCutAtTheLimit) {
    TempDir dir;
    const struct {
        const char* script;
        std::size_t kept;
        bool truncated;
    } cases[] = {
        {"head -c 131072 /dev/zero | tr '\\0' a", 131072, false},
        {"head -c 200000 /dev/zero | tr '\\0' a", 131072, true},
        {"head -c 1048576 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero | tr '\\0' b >&2", 131072, true},
    };
    for (const auto& c : cases) {
        auto r = cp::run_controlled_process("/bin/sh", {"-c", c.script}, dir.str(), kNeverStopped);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->stdout_text.size(), c.kept) << c.script;
        EXPECT_EQ(r->stdout_truncated, c.truncated) << c.script;
        EXPECT_EQ(r->stdout_text.find_first_not_of('a'), std::string::npos);
        EXPECT_EQ(r->exit_code, 0);
    }
    // shell.run's object reports the same cut: 131072 bytes of stdout, stdoutTruncated true,
    // stderr untouched, and the limit itself in truncatedLimitBytes.
    auto shell = run_shell(sh("head -c 1048576 /dev/zero | tr '\\0' a", dir.str()), kNeverStopped);
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ(text(*shell, "stdout").size(), 131072u);
    EXPECT_EQ(object(*shell).at("stdoutTruncated"), true);
    EXPECT_EQ(object(*shell).at("stderrTruncated"), false);
    EXPECT_EQ(object(*shell).at("truncatedLimitBytes"), 131072);
}

TEST(ControlledProcess, InvalidUtf8BecomesReplacement) {
    TempDir dir;
    // Byte \377 never occurs in UTF-8 and a lone \303 lead byte has no continuation, so each
    // becomes U+FFFD, encoded EF BF BD, while the valid bytes around it stay.
    auto r =
        cp::run_controlled_process("/bin/sh", {"-c", "printf 'a\\377b'; printf '\\303' >&2"}, dir.str(), kNeverStopped);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(r->stderr_text, "\xEF\xBF\xBD");
}

TEST(ControlledProcess, EnvironmentIsTheAllowList) {
    TempDir dir;
    ::setenv("VARN_TEST_SECRET", "must-not-pass", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    auto r = cp::run_controlled_process("/usr/bin/env", {}, dir.str(), kNeverStopped);
    ASSERT_TRUE(r) << r.error();
    std::map<std::string, std::string> seen;
    std::istringstream lines(r->stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Each name the child saw must be on the allow list and carry this process's value.
    for (const auto& [name, value] : seen) {
        bool listed = false;
        for (auto allowed : cp::CHILD_ENV_ALLOW_LIST) listed |= name == allowed;
        EXPECT_TRUE(listed) << name;
        EXPECT_EQ(value, std::getenv(name.c_str())) << name;
    }
    // The converse: every allow-listed variable this process has reaches the child, and none it
    // lacks.
    for (auto allowed : cp::CHILD_ENV_ALLOW_LIST) {
        const char* mine = std::getenv(std::string(allowed).c_str());
        EXPECT_EQ(seen.count(std::string(allowed)) == 1, mine != nullptr) << allowed;
    }
    EXPECT_EQ(seen.at("LANG"), "C.UTF-8");
    // A variable unset here is left out of the child's environment rather than passed empty.
    EXPECT_EQ(seen.count("LC_ALL"), 0u);  // absent, not empty
}

TEST(ControlledProcess, TimeoutEndsTheWholeTree) {
    // Skipped without cgroup because the setsid grandchild leaves the process group, so only a job
    // group can reach it.
    if (!varn::test::cgroup_available()) GTEST_SKIP() << "no cgroup: " << cp::containment_status().fallback_reason;
    TempDir dir;
    const auto pids = dir.path() / "pids";
    // The setsid child writes its own pid and execs sleep, keeping that pid; the background
    // sleep's pid comes from $!; the shell then prints "started" and sleeps in the foreground
    // until the 2000 ms limit.
    const std::string script = "setsid sh -c 'echo $$ >> " + pids.string() +
                               "; exec sleep 60' & "
                               "sleep 60 & echo $! >> " +
                               pids.string() + "; echo started; sleep 60";
    cp::RunOptions options;
    options.time_limit = 2000ms;
    auto r = cp::run_controlled_process("/bin/sh", {"-c", script}, dir.str(), kNeverStopped, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stop_reason, cp::StopReason::timeout);
    EXPECT_EQ(r->exit_code, -1);
    // Output written before the limit is kept.
    EXPECT_EQ(r->stdout_text, "started\n");
    EXPECT_TRUE(r->process_tree_bounded);
    const auto started = varn::test::read_pids(pids);
    EXPECT_EQ(started.size(), 2u);
    // Both recorded processes end, the one in its own session included, so the kill covered the
    // whole job group.
    for (long pid : started) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    EXPECT_TRUE(varn::test::remaining_job_groups().empty());
}

TEST(ControlledProcess, LeftoverChildIsEndedAfterANormalExit) {
    TempDir dir;
    const auto pids = dir.path() / "pids";
    // Both containments must end a background sleep that outlives the shell's exit 4, while still
    // reporting exit 4 and no stop reason.
    for (auto containment : {cp::Containment::automatic, cp::Containment::process_group}) {
        // The pid file is removed so the second pass reads only its own pid.
        std::filesystem::remove(pids);
        cp::RunOptions options;
        options.containment = containment;
        auto r = cp::run_controlled_process("/bin/sh",
                                            {"-c", "sleep 60 & echo $! > " + pids.string() + "; echo bye; exit 4"},
                                            dir.str(), kNeverStopped, options);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 4);
        EXPECT_FALSE(r->stop_reason);
        EXPECT_EQ(r->stdout_text, "bye\n");
        // The tree counts as bounded only under automatic containment with cgroup available;
        // process_group never bounds it.
        EXPECT_EQ(r->process_tree_bounded, containment == cp::Containment::automatic && varn::test::cgroup_available());
        for (long pid : varn::test::read_pids(pids))
            EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    }
}

TEST(ControlledProcess, FallbackTimeoutEndsTheProcessGroup) {
    TempDir dir;
    const auto pids = dir.path() / "pids";
    cp::RunOptions options;
    options.containment = cp::Containment::process_group;
    options.time_limit = 2000ms;
    // The shell and its subshell ignore SIGTERM and the inner sh stays in the process group, so
    // the fallback must end them although TERM alone would not.
    auto r = cp::run_controlled_process("/bin/sh",
                                        {"-c", "trap '' TERM; (trap '' TERM; sleep 60) & echo $! >> " + pids.string() +
                                                   "; sh -c 'echo $$ >> " + pids.string() + "; sleep 60' & sleep 60"},
                                        dir.str(), kNeverStopped, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stop_reason, cp::StopReason::timeout);
    // The process-group fallback never reports the tree as bounded.
    EXPECT_FALSE(r->process_tree_bounded);
    const auto started = varn::test::read_pids(pids);
    EXPECT_EQ(started.size(), 2u);
    for (long pid : started) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
}

TEST(ControlledProcess, StopWhileRunningCancels) {
    TempDir dir;
    // The task stops once the child is under way.
    const auto marker = dir.path() / "running";
    const auto t0 = std::chrono::steady_clock::now();
    // The stop check turns true once the marker exists, which is after "hi" was written and while
    // sleep 60 runs.
    auto r = cp::run_controlled_process("/bin/sh", {"-c", "echo hi; touch " + marker.string() + "; sleep 60"},
                                        dir.str(), [&] { return std::filesystem::exists(marker); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stop_reason, cp::StopReason::cancelled);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->stdout_text, "hi\n");
    // The cancel must arrive well before the child's own sleep would end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(ControlledProcess, StopSeenWithTheExitWinsOverIt) {
    TempDir dir;
    // The task stops as the child exits: the pass that sees both reports the stop.
    const auto marker = dir.path() / "exiting";
    // The child writes the marker and exits at once, so one pass sees both the exit and the stop;
    // the cancel wins, exit code 0 is replaced by -1, and the output stays.
    auto r = cp::run_controlled_process("/bin/sh", {"-c", "echo out; touch " + marker.string() + "; exit 0"}, dir.str(),
                                        [&] { return std::filesystem::exists(marker); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stop_reason, cp::StopReason::cancelled);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->stdout_text, "out\n");
}

// ---- shell.run ----

// The limits themselves are the tool's reader's (check_shell_input, tested
// through shell.run's row); a command at every upper bound runs.
TEST(ShellRun, ACommandAtTheUpperBoundsRuns) {
    TempDir dir;
    // 120000 ms, a 4096-character prompt and a 65536-character answer are the highest values
    // check_shell_input accepts.
    auto ok = sh("true", dir.str(), 120000);
    ok.inputSteps = {{std::string(4096, 'p'), std::string(65536, 'x')}};
    ASSERT_TRUE(cp::check_shell_input(ok)) << cp::check_shell_input(ok).error();
    auto r = run_shell(ok, kNeverStopped);
    ASSERT_TRUE(r) << r.error();
    // `true` prints no prompt, so the step stays unanswered and PROMPT_NOT_FOUND shows that the
    // command ran rather than being refused.
    EXPECT_EQ(object(*r).at("stopReason"), "PROMPT_NOT_FOUND");
}

TEST(ShellRun, StdinGivenWhole) {
    TempDir dir;
    // stdin_text has no line end, so the extra echo supplies the newline after cat copies the
    // input; the multi-byte text passes unchanged.
    auto c = sh("cat; echo; echo done >&2", dir.str());
    c.stdin_text = "hello 世界";
    auto r = run_shell(c, kNeverStopped);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text(*r, "stdout"), "hello 世界\n");
    EXPECT_EQ(text(*r, "stderr"), "done\n");
    EXPECT_EQ(r->exit_code, 0);
    // A normal exit leaves stopReason null, and processTreeBounded follows cgroup availability.
    EXPECT_EQ(object(*r).at("stopReason"), nullptr);
    EXPECT_EQ(object(*r).at("processTreeBounded"), varn::test::cgroup_available());
}

TEST(ShellRun, PromptsAreAnswered) {
    TempDir dir;
    // Steps are answered in order, by prompt text on stdout only: a prompt split across reads
    // still matches, a repeated prompt takes the next step, answers go out as written with no line
    // end added, and a step left unmatched at exit gives PROMPT_NOT_FOUND.
    const struct {
        const char* name;
        const char* script;
        std::vector<cp::InputStep> steps;
        std::string stdout_text;
        std::optional<std::string> reason;
        int exit_code;
    } cases[] = {
        {"two prompts",
         "printf 'Name? '; read a; printf 'Age? '; read b; echo \"got $a $b\"",
         {{"Name? ", "bob\n"}, {"Age? ", "7\n"}},
         "Name? Age? got bob 7\n",
         std::nullopt,
         0},
        {"prompt split across reads",
         "printf 'Pass'; sleep 0.2; printf 'word: '; read p; echo \"ok $p\"",
         {{"Password: ", "x\n"}},
         "Password: ok x\n",
         std::nullopt,
         0},
        {"same prompt twice",
         "printf '> '; read a; printf '> '; read b; echo \"$a$b\"",
         {{"> ", "1\n"}, {"> ", "2\n"}},
         "> > 12\n",
         std::nullopt,
         0},
        {"prompt on stderr ignored",
         "printf 'Name? ' >&2; sleep 0.3; exit 0",
         {{"Name? ", "bob\n"}},
         "",
         "PROMPT_NOT_FOUND",
         -1},
        {"exit before the second prompt",
         "printf 'A? '; read a; echo \"a=$a\"; exit 5",
         {{"A? ", "x\n"}, {"B? ", "y\n"}},
         "A? a=x\n",
         "PROMPT_NOT_FOUND",
         -1},
        {"no line end added", "printf 'Go: '; head -c 3; echo", {{"Go: ", "abc"}}, "Go: abc\n", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto command = sh(c.script, dir.str());
        command.inputSteps = c.steps;
        auto r = run_shell(command, kNeverStopped);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(text(*r, "stdout"), c.stdout_text) << c.name;
        EXPECT_EQ(object(*r).at("stopReason"), c.reason ? varn::json::Value(*c.reason) : varn::json::Value(nullptr))
            << c.name;
        // An unmatched step reports exit code -1 even where the shell itself exited with 5.
        EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    }
}

TEST(ShellRun, TimeoutKillsSetsidGrandchild) {
    TempDir dir;
    const auto pids = dir.path() / "pids";
    // Same tree as the runner's time-out test, with "partial" printed without a line end, which
    // must still be kept when the 2000 ms limit ends the run.
    auto c = sh("setsid sh -c 'echo $$ >> " + pids.string() + "; exec sleep 60' & sleep 60 & echo $! >> " +
                    pids.string() + "; printf partial; sleep 60",
                dir.str(), 2000);
    auto r = run_shell(c, kNeverStopped);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(object(*r).at("stopReason"), "TIMEOUT");
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(text(*r, "stdout"), "partial");
    const auto started = varn::test::read_pids(pids);
    EXPECT_EQ(started.size(), 2u);
    // The recorded processes must end only when cgroup containment is available.
    if (varn::test::cgroup_available()) {
        for (long pid : started) EXPECT_TRUE(varn::test::ends_within(pid)) << varn::test::still_running(pid);
    }
}

TEST(ShellRun, ChildThatLeavesStdinUnreadFailsDelivery) {
    TempDir dir;
    // 65536 bytes fill the pipe; a child that exits without reading breaks it.
    auto c = sh("exit 0", dir.str());
    c.stdin_text = std::string(65536, 'x');
    auto r = run_shell(c, kNeverStopped);
    // Whether the write met the broken pipe depends on timing: either the
    // whole input fit into the pipe before the exit, or delivery failed.
    if (!r) {
        // rfind with position 0 equal to 0 means the error text starts with the stdin delivery
        // prefix.
        EXPECT_EQ(r.error().rfind(std::string(cp::kStdinDeliveryErrorPrefix), 0), 0u) << r.error();
    } else {
        EXPECT_EQ(r->exit_code, 0);
    }
}
