// varn-invoke.exe, the windowless program of the Windows build, driven as a
// page would drive it: folder grants, files, a command run in its job, and
// the task ledger across a killed driver. The data folder, the granted
// folder and the program run in it have Chinese names, as a user's profile
// folder often has.
#include "controlled_process/job.hpp"
#include "controlled_process/pipe_writer.hpp"
#include "folder_access/paths.hpp"
#include "json/json.hpp"
#include "support/wait.hpp"
#include "windows/wide_files.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <io.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varn {
namespace {

namespace cp = controlled_process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

std::string as_json(const std::string& text) { return json::dump(Value(text)); }

// How many processes of this image name are running now.
int running_named(const std::wstring& image) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry))
        if (::lstrcmpiW(entry.szExeFile, image.c_str()) == 0) ++count;
    ::CloseHandle(snapshot);
    return count;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(granted_dir);
        fs::create_directories(data_dir);
        auto canonical = folder_access::canonicalize(testing::utf8(granted_dir));
        ASSERT_TRUE(canonical) << canonical.error();
        granted = *canonical;
        testing::write_bytes(data_dir / L"granted-folders.json", json::dump(Value::array({granted})));
        // A program of a name no other test runs, to count its processes.
        probe_name = L"探针-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
        testing::copy_system_program(L"ping.exe", granted_dir / probe_name);
    }
    std::string probe() const { return testing::utf8(fs::path(probe_name)); }

    cp::JobBoundedChild start_driver() {
        cp::SpawnRequest request;
        request.program = VARN_INVOKE;
        request.args = {"--data-dir", testing::utf8(data_dir)};
        request.pipe_stdin = true;
        request.env = cp::child_environment();
        auto child = cp::spawn_job_bounded(request);
        if (!child) throw std::runtime_error(child.error().text);
        stdin_fd = child->take_stdin();
        return std::move(*child);
    }
    void send(const std::string& lines) {
        ASSERT_TRUE(std::holds_alternative<cp::WriteDone>(cp::write_all_polling(stdin_fd, lines, {})));
    }
    // Sends one call and waits for its answer: the driver runs task
    // commands side by side, so a call that depends on the one before waits
    // for its answer first.
    std::string call(cp::JobBoundedChild& driver, const std::string& line) {
        send(line);
        std::size_t end = std::string::npos;
        varn::test::wait_for(
            [&] {
                EXPECT_TRUE(cp::drain_pipe(output, driver.stdout_fd()));
                end = output.kept.find('\n', consumed);
                return end != std::string::npos;
            },
            60s);
        if (end == std::string::npos) return "no answer";
        std::string answer = output.kept.substr(consumed, end - consumed);
        consumed = end + 1;
        return answer;
    }
    // Closes the driver's input and gives its answers, one per line.
    std::vector<std::string> finish(cp::JobBoundedChild& driver) {
        ::_close(stdin_fd);
        varn::test::wait_for(
            [&] {
                EXPECT_TRUE(cp::drain_pipe(output, driver.stdout_fd()));
                auto status = driver.try_wait();
                return status && *status;
            },
            60s);
        EXPECT_TRUE(cp::drain_pipe(output, driver.stdout_fd()));
        std::vector<std::string> lines;
        std::istringstream in(output.kept.substr(consumed));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string ledger() {
        std::error_code ec;
        if (!fs::exists(data_dir / L"tarvo-native-tasks-v1.json", ec)) return "";
        return testing::read_file(data_dir / L"tarvo-native-tasks-v1.json");
    }

    std::string tool(const std::string& call_id, const std::string& name, const Value& input) {
        const Value request = {{"taskId", "t1"}, {"callId", call_id}, {"name", name}, {"input", input}};
        return json::dump(Value{{"cmd", "agent_execute_tool"}, {"args", {{"request", request}, {"owner", "u1"}}}}) +
               "\n";
    }
    std::string approve(const std::string& call_id) {
        return json::dump(Value{{"cmd", "agent_approval_decide"},
                                {"args", {{"taskId", "t1"}, {"callId", call_id}, {"owner", "u1"}, {"allow", true}}}}) +
               "\n";
    }

    testing::TempDir tmp{"varn-wide"};
    const fs::path data_dir = tmp.path() / L"用户数据";
    const fs::path granted_dir = tmp.path() / L"资料 文件夹";
    std::string granted;
    std::wstring probe_name;
    int stdin_fd = -1;
    cp::OutputCapture output;
    std::size_t consumed = 0;
};

TEST_F(DriverTest, GrantsFilesAndAJobBoundedCommand) {
    const std::string note = folder_access::join_path(granted, "笔记.txt");
    // A command whose child starts a grandchild; the time-out ends the tree.
    const Value shell = {{"program", "cmd.exe"},
                         {"args", Value::array({"/c", "start /b " + probe() + " -n 60 127.0.0.1 >nul & " + probe() +
                                                          " -n 60 127.0.0.1 >nul"})},
                         {"cwd", granted},
                         {"timeoutMs", 3000}};
    const Value echo = {{"program", "cmd.exe"}, {"args", Value::array({"/c", "echo hi& exit 3"})}, {"cwd", granted}};
    auto driver = start_driver();
    EXPECT_EQ(call(driver, R"({"cmd":"list_grants"})"
                           "\n"),
              R"({"ok":[)" + as_json(granted) + "]}");
    EXPECT_EQ(call(driver, R"({"cmd":"write_text_file","args":{"path":)" + as_json(note) +
                               R"(,"content":"第一行\r\n"}})"
                               "\n"),
              R"({"ok":null})");
    EXPECT_EQ(call(driver, R"({"cmd":"read_text_file","args":{"path":)" + as_json(note) + "}}\n"),
              R"({"ok":"第一行\r\n"})");
    EXPECT_EQ(call(driver, R"({"cmd":"read_text_file","args":{"path":)" +
                               as_json(testing::utf8(data_dir / L"granted-folders.json")) + "}}\n"),
              R"({"err":"这个路径没有被 VOZE Rizuzav 授权。"})");
    EXPECT_EQ(call(driver, R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})"
                           "\n"),
              R"({"ok":{"id":"t1","status":"pending"}})");
    // The build has no application tools, and does not claim them.
    const std::string info = call(driver, R"({"cmd":"agent_device_info"})"
                                          "\n");
    EXPECT_NE(info.find(R"("capabilities":["wms.query","miniapp.list","miniapp.invoke"])"), std::string::npos) << info;
    EXPECT_NE(call(driver, tool("s1", "shell.run", shell)).find("APPROVAL_REQUIRED"), std::string::npos);
    EXPECT_EQ(call(driver, approve("s1")), R"({"ok":null})");
    const std::string timed = call(driver, tool("s1", "shell.run", shell));
    EXPECT_NE(timed.find(R"("stopReason":"TIMEOUT")"), std::string::npos) << timed;
    EXPECT_NE(timed.find(R"("processTreeBounded":true)"), std::string::npos) << timed;
    EXPECT_EQ(running_named(probe_name), 0);
    call(driver, tool("e1", "shell.run", echo));
    call(driver, approve("e1"));
    const std::string ran = call(driver, tool("e1", "shell.run", echo));
    EXPECT_NE(ran.find(R"("exitCode":3)"), std::string::npos) << ran;
    EXPECT_NE(ran.find(R"("stdout":"hi\r\n")"), std::string::npos) << ran;
    EXPECT_TRUE(finish(driver).empty());
}

TEST_F(DriverTest, TheLedgerSurvivesAKilledDriver) {
    const Value shell = {{"program", "cmd.exe"},
                         {"args", Value::array({"/c", probe() + " -n 60 127.0.0.1"})},
                         {"cwd", granted},
                         {"timeoutMs", 60000}};
    {
        auto driver = start_driver();
        call(driver, R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})"
                     "\n");
        call(driver, tool("s1", "shell.run", shell));
        call(driver, approve("s1"));
        send(tool("s1", "shell.run", shell));
        // Killed while the command runs: the ledger says so first.
        varn::test::wait_for([&] { return running_named(probe_name) != 0; }, 10s);
        ASSERT_EQ(running_named(probe_name), 1);
        ASSERT_NE(ledger().find(R"("running":true)"), std::string::npos) << ledger();
        ASSERT_TRUE(driver.terminate());
        ASSERT_TRUE(driver.wait());
        ::_close(stdin_fd);
    }
    // The driver's own job went with it, and the command with that.
    varn::test::wait_for([&] { return running_named(probe_name) == 0; }, 5s);
    EXPECT_EQ(running_named(probe_name), 0);

    auto driver = start_driver();
    send(R"({"cmd":"agent_task_snapshot","args":{"owner":"u1"}})"
         "\n");
    const auto lines = finish(driver);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("status":"blocked")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("EXECUTION_INTERRUPTED"), std::string::npos) << lines[0];
}

// A batch file run as a command goes through cmd.exe, which parses its
// arguments again: "a&echo.INJECTED" runs a second command. Windows strips
// trailing dots and blanks and a stream suffix, and finds a file by its short
// name, so every spelling below runs the batch file; the rule refuses each of
// them as the call is read, and nothing is printed.
TEST_F(DriverTest, ABatchFileIsRefusedUnderEveryNameWindowsRuns) {
    testing::write_bytes(granted_dir / L"运行.bat", "@echo off\r\necho ran %*\r\n");
    testing::write_bytes(granted_dir / L"运行.cmd", "@echo off\r\necho ran %*\r\n");
    wchar_t short_name[MAX_PATH] = {};
    ASSERT_GT(::GetShortPathNameW((granted_dir / L"运行.bat").c_str(), short_name, MAX_PATH), 0u);
    const std::string bat = testing::utf8(granted_dir / L"运行.bat");
    const std::vector<std::string> spellings = {bat + ".",
                                                bat + " ",
                                                testing::utf8(granted_dir / L"运行.cmd. ."),
                                                bat + "::$DATA",
                                                testing::utf8(fs::path(short_name)),
                                                folder_access::join_path(granted, "运行.bat"),
                                                bat};
    const std::string injected = "a&echo.INJECTED";

    // The hole itself, below the rule: the system runs the batch file, and
    // the command smuggled into its arguments.
    for (const std::string& program : {bat + ".", bat + " ", testing::utf8(fs::path(short_name))}) {
        SCOPED_TRACE(program);
        cp::SpawnRequest request;
        request.program = program;
        request.args = {injected};
        request.env = cp::child_environment();
        auto child = cp::spawn_job_bounded(request);
        ASSERT_TRUE(child) << child.error().text;
        ASSERT_TRUE(child->wait());
        cp::OutputCapture out;
        ASSERT_TRUE(cp::drain_pipe(out, child->stdout_fd()));
        ASSERT_NE(out.kept.find("INJECTED"), std::string::npos) << out.kept;
    }

    auto driver = start_driver();
    call(driver, R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})"
                 "\n");
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        SCOPED_TRACE(spellings[i]);
        const std::string id = "b" + std::to_string(i);
        const Value shell = {
            {"program", spellings[i]}, {"args", Value::array({injected})}, {"cwd", granted}, {"timeoutMs", 10000}};
        // Refused as it is read, before anyone is asked about it.
        const std::string ran = call(driver, tool(id, "shell.run", shell));
        EXPECT_NE(ran.find("PERMISSION_DENIED"), std::string::npos) << ran;
        EXPECT_NE(ran.find("批处理需要显式选择命令解释器并确认完整参数，不能隐式执行"), std::string::npos) << ran;
        EXPECT_EQ(ran.find("INJECTED"), std::string::npos) << ran;
        EXPECT_EQ(ran.find("ran "), std::string::npos) << ran;
    }
    EXPECT_TRUE(finish(driver).empty());
}

}  // namespace
}  // namespace varn
