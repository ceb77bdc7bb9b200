// Runs the real varn-invoke binaries as child processes with a script on
// their standard input.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct DriverRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::chrono::milliseconds elapsed{0};
};

class DriverTest : public ::testing::Test {
protected:
    DriverTest() {
        dir_ = fs::temp_directory_path() /
               ("varn-invoke-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~DriverTest() override { fs::remove_all(dir_); }

    DriverRun run(const char* binary, const std::string& script, std::vector<std::string> extra_args = {}) {
        const fs::path in = dir_ / "in.jsonl";
        const fs::path out = dir_ / "out.jsonl";
        std::ofstream(in, std::ios::binary) << script;
        std::vector<std::string> args{binary};
        if (extra_args.empty()) extra_args = {"--data-dir", (dir_ / "data").string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());

        const auto start = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd_in = ::open(in.c_str(), O_RDONLY);
            int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd_in < 0 || fd_out < 0) ::_exit(126);
            ::dup2(fd_in, 0);
            ::dup2(fd_out, 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary, argv.data());
            ::_exit(127);
        }
        DriverRun r;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream output(out, std::ios::binary);
        for (std::string line; std::getline(output, line);) r.lines.push_back(line);
        return r;
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::string quoted(const char* name) const { return varn::json::dump(varn::json::Value(path(name))); }

    fs::path dir_;
};

TEST_F(DriverTest, AnswersInInputOrderAlthoughALaterCallFinishedFirst) {
    // The task waits until the next line's inline call has written the flag:
    // it only gets a "seen" answer if the driver read on while it ran, and
    // its answer must still come out first.
    std::string script =
        R"({"window":"main","origin":"local","cmd":"cloud_request","args":{"request":{"wait_for":)" + quoted("flag") +
        "}}}\n" +
        R"({"window":"main","origin":"local","cmd":"write_text_file","args":{"path":)" + quoted("flag") +
        R"(,"content":"x"}})" "\n"
        R"({"cmd":"read_text_file","args":{"path":"a","extra":true}})" "\n"
        R"({"cmd":"wms_connection","args":{"owner":"找不到 WMS","operation":"fail"}})" "\n"
        R"({"cmd":"wms_connection","args":{"owner":"u","operation":"status","code":null}})" "\n"
        R"({"cmd":"list_grants","args":[]})" "\n";
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 6u);
    EXPECT_EQ(r.lines[0], R"({"ok":{"seen":true,"path":)" + quoted("flag") + "}}");
    EXPECT_EQ(r.lines[1], R"({"ok":null})");
    EXPECT_EQ(r.lines[2], R"({"ok":"text of a"})");
    EXPECT_EQ(r.lines[3], R"({"err":"找不到 WMS"})");
    EXPECT_EQ(r.lines[4], R"({"ok":{"code":null,"operation":"status","owner":"u","window":"main"}})");
    // The start-up steps ran against the data directory before the first call.
    EXPECT_EQ(r.lines[5], R"({"ok":[)" + varn::json::dump(varn::json::Value((dir_ / "data" / "granted").string())) +
                              "]}");
}

TEST_F(DriverTest, WaitPausesReadingAndAnswersNothing) {
    std::string script =
        R"({"cmd":"read_text_file","args":{"path":"1"}})" "\n"
        R"({"wait_ms":300})" "\n"
        "\n"
        R"({"cmd":"read_text_file","args":{"path":"2"}})" "\n";
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"ok":"text of 1"})", R"({"ok":"text of 2"})"}));
    EXPECT_GE(r.elapsed.count(), 300);
}

TEST_F(DriverTest, MalformedLinesAreAnsweredAndReadingGoesOn) {
    std::string script =
        "not json\n"
        "[1]\n"
        R"({"args":{}})" "\n"
        R"({"cmd":5})" "\n"
        R"({"wait_ms":-1})" "\n"
        R"({"cmd":"read_text_file","window":3})" "\n"
        R"({"cmd":"read_text_file","args":{"path":"p"},"bytes":"yes"})" "\n"
        R"({"cmd":"read_text_file","args":{"path":"p"},"cmd":"x"})" "\n"
        R"({"cmd":"read_text_file","args":"raw bytes","bytes":true})" "\n"
        R"({"cmd":"write_text_file","args":{"path":"q","content":"throw"}})" "\n"
        R"({"cmd":"read_text_file","args":{"path":"last"}})";  // no final line break
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 11u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(r.lines[i].rfind(R"({"err":"malformed input line: )", 0), 0u) << r.lines[i];
    }
    EXPECT_EQ(r.lines[2], R"({"err":"malformed input line: `cmd` must be a string"})");
    EXPECT_EQ(r.lines[4], R"({"err":"malformed input line: `wait_ms` must be a non-negative integer"})");
    EXPECT_EQ(r.lines[5], R"({"err":"malformed input line: `window` must be a string"})");
    // A key given twice: the later one counts, like any JSON object here.
    EXPECT_TRUE(r.lines[7] == R"({"err":"Command x not allowed by ACL"})" ||
                r.lines[7] == R"({"err":"Command x not found"})")
        << r.lines[7];
    EXPECT_EQ(r.lines[8],
              R"({"err":"invalid args `path` for command `read_text_file`: command read_text_file expected a value )"
              R"(for key path but the IPC call used a bytes payload"})");
    EXPECT_EQ(r.lines[9], R"({"err":"fake write failed"})");
    EXPECT_EQ(r.lines[10], R"({"ok":"text of last"})");
}

#ifdef VARN_HAVE_ACCESS_TABLE
TEST_F(DriverTest, CallsPassTheAccessTableFirst) {
    std::string script =
        R"({"window":"capture","origin":"local","cmd":"read_text_file","args":{"path":"a"}})" "\n"
        R"({"window":"main","origin":"https://127.0.0.1:18443/app","cmd":"read_text_file","args":{"path":"a"}})" "\n"
        R"({"window":"main","origin":"local","cmd":"read_text_file ","args":{"path":"a"}})" "\n"
        R"({"window":"zorlet","origin":"http://127.0.0.1:18443/zorlet/index.html","cmd":"wms_connection","args":{}})" "\n";
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           R"({"err":"Command read_text_file not allowed by ACL"})",
                           R"({"ok":"text of a"})",
                           R"({"err":"Command read_text_file  not allowed by ACL"})",
                           R"({"err":"Command wms_connection not allowed by ACL"})",
                       }));
}
#endif

// The real driver runs the program's start-up steps against its data
// directory: the folder grants and the task ledger written by one run are
// what the next run starts from.
TEST_F(DriverTest, RealDriverStartsFromTheGrantsAndLedgerOnDisk) {
    const fs::path granted = dir_ / "granted";
    fs::create_directories(granted);
    std::ofstream(granted / "note.txt") << "内容";
    std::ofstream(dir_ / "outside.txt") << "x";
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "granted-folders.json")
        << varn::json::dump(varn::json::Value::array({granted.string(), (dir_ / "gone").string()}));
    const std::string note = varn::json::dump(varn::json::Value((granted / "note.txt").string()));

    DriverRun first = run(VARN_INVOKE,
                          R"({"cmd":"list_grants"})" "\n"
                          R"({"cmd":"read_text_file","args":{"path":)" + note + "}}\n" +
                          R"({"cmd":"read_text_file","args":{"path":)" + quoted("outside.txt") + "}}\n" +
                          R"({"cmd":"show_main"})" "\n"
                          R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})" "\n");
    EXPECT_EQ(first.exit_code, 0);
    // A stored folder that is gone stays listed until revoked; it grants nothing.
    EXPECT_EQ(first.lines, (std::vector<std::string>{
                               R"({"ok":[)" + varn::json::dump(varn::json::Value(granted.string())) + "," +
                                   varn::json::dump(varn::json::Value((dir_ / "gone").string())) + "]}",
                               R"({"ok":"内容"})",
                               R"({"err":"这个路径没有被 VOZE Rizuzav 授权。"})",
                               R"({"err":"找不到 VARN 主窗口"})",
                               R"({"ok":{"id":"t1","status":"pending"}})",
                           }));

    DriverRun second = run(VARN_INVOKE, R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})" "\n"
                                        R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"other","owner":"u1"}})");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.lines, (std::vector<std::string>{R"({"ok":{"id":"t1","status":"pending"}})",
                                                      R"({"err":"任务身份不匹配"})"}));
}

TEST_F(DriverTest, RealDriverStartsAnswersAndRefusesBadUsage) {
    DriverRun r = run(VARN_INVOKE, "{\"cmd\":\"no_such_command\"}\nnot json\n");
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].rfind(R"({"err":"Command no_such_command not )", 0), 0u) << r.lines[0];
    EXPECT_EQ(r.lines[1].rfind(R"({"err":"malformed input line: )", 0), 0u) << r.lines[1];
    EXPECT_TRUE(fs::is_directory(dir_ / "data"));

    EXPECT_EQ(run(VARN_INVOKE, "", {"--data-dir"}).exit_code, 2);
    std::ofstream(dir_ / "plain-file") << "x";
    EXPECT_EQ(run(VARN_INVOKE, "", {"--data-dir", (dir_ / "plain-file" / "data").string()}).exit_code, 1);
    EXPECT_EQ(run(VARN_INVOKE, "", {"--verbose"}).exit_code, 2);
}

}  // namespace
