// Runs the real varn-invoke binaries as child processes with a script on
// their standard input.
#include "tools/driver_fixture.hpp"

namespace {

// The flag is a relative name; the fixture's `quoted` is relied on to place it where both calls
// see the same file. Lines without `window` or `origin` still pass the access table, and the
// unknown `extra` argument does not stop `read_text_file`.
TEST_F(DriverTest, AnswersInInputOrderAlthoughALaterCallFinishedFirst) {
    // The task waits until the next line's inline call has written the flag:
    // it only gets a "seen" answer if the driver read on while it ran, and
    // its answer must still come out first.
    std::string script =
        R"({"window":"main","origin":"local","cmd":"list_directory","args":{"path":)" + quoted("flag") + "}}\n" +
        R"({"window":"main","origin":"local","cmd":"write_text_file","args":{"path":)" + quoted("flag") +
        R"(,"content":"x"}})"
        "\n"
        R"({"cmd":"read_text_file","args":{"path":"a","extra":true}})"
        "\n"
        R"({"cmd":"wms_connection","args":{"owner":"找不到 WMS","operation":"fail"}})"
        "\n"
        R"({"cmd":"wms_connection","args":{"owner":"u","operation":"status","code":null}})"
        "\n"
        R"({"cmd":"list_grants","args":[]})"
        "\n";
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    // Asserted rather than expected, so the indexed checks below never read past the answers.
    ASSERT_EQ(r.lines.size(), 6u);
    EXPECT_EQ(r.lines[0], R"({"ok":{"seen":true,"path":)" + quoted("flag") + "}}");
    EXPECT_EQ(r.lines[1], R"({"ok":null})");
    EXPECT_EQ(r.lines[2], R"({"ok":"text of a"})");
    EXPECT_EQ(r.lines[3], R"({"err":"找不到 WMS"})");
    // The fake built the object owner first, yet the keys come out sorted, and the line that named
    // no window is answered with `main`.
    EXPECT_EQ(r.lines[4], R"({"ok":{"code":null,"operation":"status","owner":"u","window":"main"}})");
    // The start-up steps ran against the data directory before the first call.
    EXPECT_EQ(r.lines[5],
              R"({"ok":[)" + varn::json::dump(varn::json::Value((dir_ / "data" / "granted").string())) + "]}");
}

// The pause line and the blank line each take a line of input but produce no answer, so two calls
// give exactly two answers.
TEST_F(DriverTest, WaitPausesReadingAndAnswersNothing) {
    std::string script = R"({"cmd":"read_text_file","args":{"path":"1"}})"
                         "\n"
                         R"({"wait_ms":300})"
                         "\n"
                         "\n"
                         R"({"cmd":"read_text_file","args":{"path":"2"}})"
                         "\n";
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"ok":"text of 1"})", R"({"ok":"text of 2"})"}));
    // Elapsed time covers the whole run, so it can only be at least the 300 ms pause, never
    // checked from above.
    EXPECT_GE(r.elapsed.count(), 300);
}

TEST_F(DriverTest, MalformedLinesAreAnsweredAndReadingGoesOn) {
    std::string script =
        "not json\n"
        "[1]\n"
        R"({"args":{}})"
        "\n"
        R"({"cmd":5})"
        "\n"
        R"({"wait_ms":-1})"
        "\n"
        R"({"cmd":"read_text_file","window":3})"
        "\n"
        R"({"cmd":"read_text_file","args":{"path":"p"},"bytes":"yes"})"
        "\n"
        R"({"cmd":"read_text_file","args":{"path":"p"},"cmd":"x"})"
        "\n"
        R"({"cmd":"read_text_file","args":"raw bytes","bytes":true})"
        "\n"
        R"({"cmd":"write_text_file","args":{"path":"q","content":"throw"}})"
        "\n"
        R"({"cmd":"read_text_file","args":{"path":"last"}})";  // no final line break
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    // Eleven answers: seven malformed lines, the duplicate key, the bytes mismatch, the thrown
    // write and the unterminated last line.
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
    // The args were a bytes payload while `read_text_file` wants a keyed value, so the error names
    // the command and the key.
    EXPECT_EQ(r.lines[8],
              R"({"err":"invalid args `path` for command `read_text_file`: command read_text_file expected a value )"
              R"(for key path but the IPC call used a bytes payload"})");
    // An exception thrown inside an operation becomes an `err` answer with its message, and the
    // driver reads on.
    EXPECT_EQ(r.lines[9], R"({"err":"fake write failed"})");
    // Reached only if the driver reads a final line that ends at end of input rather than at a
    // line break.
    EXPECT_EQ(r.lines[10], R"({"ok":"text of last"})");
}

// A line longer than a page message may be is refused without being kept,
// and so is one whose value would take far more memory than its text; the
// driver answers the lines after them as usual.
TEST_F(DriverTest, HugeLinesAreRefusedAndTheNextLineIsAnswered) {
    // The `too_large` text below fixes this limit at 75497472 bytes; a change to the limit must
    // change that text too.
    const std::size_t limit = varn::json::kPageMessageLimit;
    // A call padded with an extra argument to exactly `size` bytes.
    const auto padded_call = [](std::size_t size) {
        const std::string head = R"({"cmd":"list_grants","args":{"pad":")", tail = "\"}}";
        // Head is 36 bytes and tail 3, so the pad is `size - 39` x's, e.g. 100 gives 61; a size
        // under 39 would wrap the unsigned count.
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // About 1.4 million empty objects in roughly 4 MiB of text: far below the byte limit, but each
    // `{}` costs a parsed value.
    std::string dense = R"({"cmd":"list_grants","args":{"pad":[{})";
    while (dense.size() < 4 * 1024 * 1024) dense += ",{}";
    dense += "]}}";
    // Order matters: one byte over, a normal call, exactly at the limit, the dense line, and one
    // byte over again as the last line with no break.
    const std::string script = padded_call(limit + 1) + "\n" + R"({"cmd":"read_text_file","args":{"path":"after"}})" +
                               "\n" + padded_call(limit) + "\n" + dense + "\n" + padded_call(limit + 1);
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 5u);
    const std::string too_large =
        R"x({"err":"message too large: a message may hold at most 72 MiB (75497472 bytes)"})x";
    EXPECT_EQ(r.lines[0], too_large);
    EXPECT_EQ(r.lines[1], R"({"ok":"text of after"})");
    // A line of exactly the limit is accepted; `list_grants` ignores the `pad` argument and
    // answers the grant list.
    EXPECT_EQ(r.lines[2].rfind(R"({"ok":[)", 0), 0u) << r.lines[2].substr(0, 200);
    EXPECT_EQ(
        r.lines[3].rfind(R"({"err":"malformed input line: value needs too much memory for its size at line 1 )", 0), 0u)
        << r.lines[3];
    EXPECT_EQ(r.lines[4], too_large) << "a last line without a line break";
}

TEST_F(DriverTest, CallsPassTheAccessTableFirst) {
    // Only the second line passes: the `capture` window, a command name with a trailing space and
    // the `zorlet` window over http are all refused.
    std::string script =
        R"({"window":"capture","origin":"local","cmd":"read_text_file","args":{"path":"a"}})"
        "\n"
        R"({"window":"main","origin":"https://127.0.0.1:18443/app","cmd":"read_text_file","args":{"path":"a"}})"
        "\n"
        R"({"window":"main","origin":"local","cmd":"read_text_file ","args":{"path":"a"}})"
        "\n"
        R"({"window":"zorlet","origin":"http://127.0.0.1:18443/zorlet/index.html","cmd":"wms_connection","args":{}})"
        "\n";
    DriverRun r = run(VARN_INVOKE_FAKE, script);
    EXPECT_EQ(r.exit_code, 0);
    // The refused name is echoed as given, so the trailing space shows as two spaces before `not`.
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           R"({"err":"Command read_text_file not allowed by ACL"})",
                           R"({"ok":"text of a"})",
                           R"({"err":"Command read_text_file  not allowed by ACL"})",
                           R"({"err":"Command wms_connection not allowed by ACL"})",
                       }));
}

// The real driver runs the program's start-up steps against its data
// directory: the folder grants and the task ledger written by one run are
// what the next run starts from.
TEST_F(DriverTest, RealDriverStartsFromTheGrantsAndLedgerOnDisk) {
    const fs::path granted = dir_ / "granted";
    fs::create_directories(granted);
    std::ofstream(granted / "note.txt") << "内容";
    std::ofstream(dir_ / "outside.txt") << "x";
    fs::create_directories(dir_ / "data");
    // The stored list also names a folder that is never created, to show it stays listed.
    std::ofstream(dir_ / "data" / "granted-folders.json")
        << varn::json::dump(varn::json::Value::array({granted.string(), (dir_ / "gone").string()}));
    const std::string note = varn::json::dump(varn::json::Value((granted / "note.txt").string()));

    // `show_main` fails because this driver has no window, and `agent_task_begin` leaves the
    // ledger entry that the second run reads.
    DriverRun first = run(VARN_INVOKE, R"({"cmd":"list_grants"})"
                                       "\n"
                                       R"({"cmd":"read_text_file","args":{"path":)" +
                                           note + "}}\n" + R"({"cmd":"read_text_file","args":{"path":)" +
                                           quoted("outside.txt") + "}}\n" +
                                           R"({"cmd":"show_main"})"
                                           "\n"
                                           R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})"
                                           "\n");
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

    // Beginning `t1` again with the same goal and owner answers `pending`, while a different goal
    // under the same id is refused. The last line has no line break.
    DriverRun second = run(VARN_INVOKE, R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"g","owner":"u1"}})"
                                        "\n"
                                        R"({"cmd":"agent_task_begin","args":{"id":"t1","goal":"other","owner":"u1"}})");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.lines,
              (std::vector<std::string>{R"({"ok":{"id":"t1","status":"pending"}})", R"({"err":"任务身份不匹配"})"}));
}

TEST_F(DriverTest, RealDriverStartsAnswersAndRefusesBadUsage) {
    DriverRun r = run(VARN_INVOKE, "{\"cmd\":\"no_such_command\"}\nnot json\n");
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].rfind(R"({"err":"Command no_such_command not )", 0), 0u) << r.lines[0];
    EXPECT_EQ(r.lines[1].rfind(R"({"err":"malformed input line: )", 0), 0u) << r.lines[1];
    // The driver creates the data directory itself when it is missing.
    EXPECT_TRUE(fs::is_directory(dir_ / "data"));

    // A flag without its value and an unknown flag are usage errors (exit 2), not start failures.
    EXPECT_EQ(run(VARN_INVOKE, "", {"--data-dir"}).exit_code, 2);
    std::ofstream(dir_ / "plain-file") << "x";
    // A data directory under a plain file cannot be made, which ends the driver with exit 1 before
    // any input is read.
    EXPECT_EQ(run(VARN_INVOKE, "", {"--data-dir", (dir_ / "plain-file" / "data").string()}).exit_code, 1);
    EXPECT_EQ(run(VARN_INVOKE, "", {"--verbose"}).exit_code, 2);
}

}  // namespace
