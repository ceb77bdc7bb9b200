/*
 * Tests how a finished automation run becomes a reply or an error, then runs the real script on
 * requests that need no desktop session. The table test feeds read_automation_reply hand-built
 * outcomes; the script tests use ScriptFixture, which grants a copied ELF program to alice and
 * builds requests from that grant. The script tests cover listing windows of a program that is not
 * running, the script's own grant and process checks, keeping the request off the command line and
 * environment, and refusals that happen before any script starts. Each test makes its own fixture
 * with fresh directories.
 */
#include "applications/automation.hpp"
#include "applications/grants.hpp"
#include "applications/texts.hpp"
#include "applications/testing_paths.hpp"
#include "support/wait.hpp"
#include "test_app.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace varn::applications {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestApp;

// Builds an outcome with the given stdout and exit code; when a stop reason is given, the exit
// code is forced to -1.
controlled_process::ProcessOutcome outcome(std::string out, int code,
                                           std::optional<controlled_process::StopReason> stop = std::nullopt) {
    controlled_process::ProcessOutcome o;
    o.stdout_text = std::move(out);
    o.exit_code = stop ? -1 : code;
    o.stop_reason = stop;
    return o;
}

TEST(AutomationReply, Table) {
    struct Case {
        const char* what;
        controlled_process::ProcessOutcome run;
        std::optional<std::string_view> error;  // nothing: accepted
    };
    // An object opened but never closed, padded past 131000 bytes, so it cannot parse.
    const std::string cut = "{\"ok\":true,\"elements\":[" + std::string(131000, ' ');
    // The rows set the rules: stdout may carry BOMs and blank lines around exactly one JSON
    // object, ok must be the boolean true, a nonzero exit passes on an error text when there is
    // one, and a stop reason wins even over a good reply.
    const Case cases[] = {
        {"plain", outcome("{\"ok\":true,\"windows\":[]}", 0), std::nullopt},
        {"BOM and blank lines", outcome("\xEF\xBB\xBF\xEF\xBB\xBF\r\n\n{\"ok\":true}\n\n", 0), std::nullopt},
        {"empty", outcome("", 0), kWindowResultError},
        {"cut off", outcome(cut, 0), kWindowResultError},
        {"two values", outcome("{\"ok\":true}{}", 0), kWindowResultError},
        {"ok with exit 1 and error", outcome("{\"ok\":true,\"error\":\"said so\"}", 1), "said so"},
        {"ok with exit 1", outcome("{\"ok\":true}", 1), kAutomationFailed},
        {"not ok, no error", outcome("{\"ok\":false}", 1), kAutomationFailed},
        {"not ok, error not text", outcome("{\"ok\":false,\"error\":5}", 1), kAutomationFailed},
        {"ok is a text", outcome("{\"ok\":\"true\"}", 0), kAutomationFailed},
        {"an array", outcome("[true]", 0), kAutomationFailed},
        {"script's refusal", outcome("{\"ok\":false,\"error\":\"控件内容已变化，请重新观察\"}", 1),
         "控件内容已变化，请重新观察"},
        {"time-out after a reply", outcome("{\"ok\":true}", 0, controlled_process::StopReason::timeout),
         kAutomationStopped},
        {"cancelled", outcome("", 0, controlled_process::StopReason::cancelled), kAutomationStopped},
    };
    for (const Case& c : cases) {
        auto reply = read_automation_reply(c.run);
        if (c.error) {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error();
            EXPECT_EQ((*reply)["ok"], true);
        }
    }
}

// The real script, on the paths that need no desktop session.
struct ScriptFixture {
    TempDir data, programs;
    TestApp app{data.path()};
    std::string id;
    std::string sha;
    std::string path;

    ScriptFixture() {
        // The copied program is never started, so a windows request finds no process for it.
        auto program = testing::copy_program(kElfProgram, programs.path() / "never-running");
        app.dialogs_.programs.push_back(program.string());
        app.dialogs_.answers.push_back(Dialogs::Choice::yes);
        // The dialog stubs pick the copied program and confirm; the grant's id, digest and path go
        // into every request.
        json::Value grant = *choose_application(app, "alice", "main");
        id = grant["id"];
        sha = grant["sha256"];
        path = grant["path"];
    }
    json::Value request(const std::string& mode) {
        return {{"mode", mode}, {"exe", path}, {"grantId", id}, {"sha256", sha}};
    }
    Result<json::Value> run(json::Value request, bool stopped = false) {
        // When stopped is set, the stop check is true from the start.
        return run_app_automation_script(app, "alice", std::move(request), [stopped] { return stopped; });
    }
};

TEST(AutomationScript, WindowsOfAProgramThatIsNotRunning) {
    ScriptFixture f;
    auto reply = f.run(f.request("windows"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json::Value{{"ok", true}, {"windows", json::Value::array()}}));
    // The script file is written in full, and no companion is left behind.
    auto script = f.data.path() / std::string(kScriptFileName);
    // The script on disk equals automation_script_text exactly.
    EXPECT_EQ(testing::read_file(script), automation_script_text());
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(f.data.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // the grant file and the script
}

TEST(AutomationScript, TheScriptChecksTheGrantItself) {
    ScriptFixture f;
    struct Case {
        const char* what;
        json::Value request;
        std::string error;
    };
    json::Value other_hash = f.request("windows");
    other_hash["sha256"] = std::string(64, '0');
    json::Value upper = f.request("windows");
    std::string upper_sha = f.sha;
    for (char& c : upper_sha) c = static_cast<char>(std::toupper(c));
    upper["sha256"] = upper_sha;
    json::Value other_id = f.request("windows");
    other_id["grantId"] = "x";
    json::Value gone = f.request("inspect");
    // A high pid that the test expects no process to have.
    gone["processId"] = 0x7FFFFFF0;
    const Case cases[] = {
        {"hash differs", other_hash, "软件授权已撤销或已变化"},
        {"unknown grant", other_id, "软件授权已撤销或已变化"},
        {"no such process", gone, "No such process (os error 3)"},
        {"process of another program",
         [&] {
             auto r = f.request("inspect");
             // The test's own process exists but runs another program, so the script refuses it as
             // not the granted one.
             r["processId"] = ::getpid();
             return r;
         }(),
         "目标进程不属于已授权软件"},
        {"unknown mode", f.request("draw"), "不支持的软件操作"},
    };
    for (const Case& c : cases) {
        auto reply = f.run(c.request);
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error(), c.error) << c.what;
    }
    // Letter case of the digest does not matter to the script.
    EXPECT_TRUE(f.run(upper)) << "upper-case digest";
}

// The request may carry the text for a field, so it must not show on the
// script's command line or in its environment, which other local processes
// can read. The grant file is a FIFO here: the script waits in its grant
// check, with the request already read, until the test has looked at it.
TEST(AutomationScript, RequestStaysOffTheCommandLine) {
    ScriptFixture f;
    const auto grant_file = *app_grant_file_path(f.app, "alice");
    const std::string grants = testing::read_file(grant_file);
    std::filesystem::remove(grant_file);
    // With the grant file a FIFO, the script's read of it blocks until a writer opens it.
    ASSERT_EQ(::mkfifo(grant_file.c_str(), 0600), 0);
    json::Value request = f.request("windows");
    request["value"] = "typed-secret-4711";
    json::Value sent = request;
    sent["grantFile"] = grant_file.native();
    const std::string payload = util::base64_encode(json::dump(sent));
    const std::string script = (f.data.path() / std::string(kScriptFileName)).native();

    // Runs the script on another thread, since it blocks on the FIFO.
    auto run = std::async(std::launch::async, [&] { return f.run(request); });
    std::string cmdline, environment;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    varn::test::wait_until(
        [&] {
            // Scans every /proc entry for a command line containing the script path; the last
            // match wins.
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::string seen = testing::read_file(entry.path() / "cmdline");
                if (seen.find(script) == std::string::npos) continue;
                environment = testing::read_file(entry.path() / "environ");
                cmdline = seen;
            }
            return !cmdline.empty();
        },
        deadline);
    // Let the script go on once it waits on the grant file (nothing to do
    // when it never started).
    int fifo = -1;
    if (!cmdline.empty())
        varn::test::wait_until(
            [&] {
                // With O_NONBLOCK, opening for writing fails until a reader has the FIFO open, so
                // success means the script waits in its grant check.
                fifo = ::open(grant_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fifo >= 0;
            },
            deadline);
    if (fifo >= 0) {
        // Writing the saved grants lets the script's grant check pass and the run finish.
        EXPECT_EQ(::write(fifo, grants.data(), grants.size()), static_cast<ssize_t>(grants.size()));
        ::close(fifo);
    }
    auto reply = run.get();

    // The command line is exactly the interpreter, -I and the script path, each followed by a NUL,
    // with no payload.
    EXPECT_EQ(cmdline, std::string(kScriptInterpreter) + std::string("\0-I\0", 4) + script + std::string(1, '\0'));
    EXPECT_EQ(environment.find(payload), std::string::npos);
    EXPECT_EQ(environment.find("typed-secret-4711"), std::string::npos);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json::Value{{"ok", true}, {"windows", json::Value::array()}}));
}

TEST(AutomationScript, StoppedTaskStartsNoScript) {
    ScriptFixture f;
    // A task already stopped is refused with kAutomationStopped.
    EXPECT_EQ(f.run(f.request("windows"), true).error(), kAutomationStopped);
}

TEST(AutomationScript, OwnerIsCheckedFirst) {
    ScriptFixture f;
    // An empty owner is refused with kLoginRequired, even with a valid request.
    EXPECT_EQ(run_app_automation_script(f.app, "", f.request("windows"), [] { return false; }).error(), kLoginRequired);
}

}  // namespace
}  // namespace varn::applications
