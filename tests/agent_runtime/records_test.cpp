/*
 * Tests for task records: the builders that start and fail tool results, the text writer's member
 * order and number forms, and the readers for tool calls, stored results and whole ledger text.
 * Ids, statuses, the clock and the task-stopped query are tested too. Writing is checked against
 * literal text and against json::dump. Reading is checked for what it accepts and what it keeps,
 * and for the exact error text and byte offset of each refusal. Several cases round-trip, so text
 * read back must write the same bytes.
 */
#include "agent_runtime/records.hpp"
#include "support.hpp"
#include "support/record_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varn::agent_runtime {
namespace {

// Text that names no status counts as not terminal, so "Completed" and "" give false.
bool is_terminal_status(std::string_view text) {
    auto status = task_status_from_text(text);
    return status && is_terminal(*status);
}

using test::parse_ok;

// new_tool_result copies the call's ids and name and leaves success false, every optional null and
// metadata an empty object; fail_tool_call adds an error object of code and message.
TEST(Records, BuildersWriteEveryMemberInDeclarationOrder) {
    const ToolCall call{"t1", "c1", "app.list", json::Value::object()};
    EXPECT_EQ(tool_result_to_json_text(new_tool_result(call)),
              R"({"taskId":"t1","callId":"c1","name":"app.list","success":false,"output":null,)"
              R"("error":null,"path":null,"exitCode":null,"metadata":{}})");
    EXPECT_EQ(tool_result_to_json_text(fail_tool_call(call, "IN_PROGRESS", "工具正在执行")),
              R"({"taskId":"t1","callId":"c1","name":"app.list","success":false,"output":null,)"
              R"("error":{"code":"IN_PROGRESS","message":"工具正在执行"},"path":null,"exitCode":null,"metadata":{}})");
    // An empty message is kept as an empty string and not dropped.
    EXPECT_EQ(tool_result_to_json_text(fail_tool_call(call, "X", "")).find(R"("error":{"code":"X","message":""})") !=
                  std::string::npos,
              true);
    ToolResult zero = new_tool_result(call);
    // exitCode 0 is written as 0, unlike an empty exitCode, which writes null; the quote in path
    // is escaped.
    zero.exitCode = 0;
    zero.path = "/a\"b";
    EXPECT_NE(tool_result_to_json_text(zero).find(R"("path":"/a\"b","exitCode":0,)"), std::string::npos);
}

TEST(Records, HeldValuesKeepNumberKindsAndEscapes) {
    NativeTaskStore store;
    // goal holds a newline, quotes and a control byte, each escaped in the expected text;
    // updatedAt is the uint64 maximum.
    NativeTask t{"task-1",     "g\n\"x\"\u0001",
                 "o",          TaskStatus::running,
                 std::nullopt, {},
                 std::nullopt, std::numeric_limits<std::uint64_t>::max()};
    SavedCall c;
    // Input keys come back sorted (a, b, c) as the JSON layer keeps them. 1.0 stays a float, -0.0
    // keeps its sign, and 18446744073709551615 stays an integer.
    c.request = ToolCall{"task-1", "c", "fs.read", parse_ok(R"({"b":1.0,"a":-0.0,"c":18446744073709551615})")};
    c.decision = false;
    t.calls["c"] = c;
    t.result = parse_ok("[1.5,-1]");
    store["task-1"] = t;
    EXPECT_EQ(
        native_task_store_to_json_text(store),
        R"({"task-1":{"id":"task-1","goal":"g\n\"x\"\u0001","owner":"o","status":"running","currentStep":null,)"
        R"("calls":{"c":{"request":{"taskId":"task-1","callId":"c","name":"fs.read",)"
        R"("input":{"a":-0.0,"b":1.0,"c":18446744073709551615}},"decision":false,"running":false,"result":null}},)"
        R"("result":[1.5,-1],"updatedAt":18446744073709551615}})");
    // Round trip: the text reads back to the same bytes.
    auto back = native_task_store_from_json_text(native_task_store_to_json_text(store));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(native_task_store_to_json_text(*back), native_task_store_to_json_text(store));
}

TEST(Records, HeldValuesAreWrittenExactlyAsTheJsonLayerWritesThem) {
    // The first text covers numbers, literals, an empty key and empty containers; the second
    // covers every short escape, control bytes, non-ASCII text and a surrogate pair.
    const char* texts[] = {
        R"({"a":[1,-2,18446744073709551615,1.0,-0.0,1e300,0.1,true,false,null],"b":{"":{}},"c":[]})",
        R"(["\"\\\/\b\f\n\r\t\u0000\u001f\u007f","é中\ud83d\ude00","\u00e9"])",
    };
    for (const char* text : texts) {
        const json::Value v = parse_ok(text);
        ToolCall call{"t", "c", "n", v};
        EXPECT_EQ(tool_call_to_json_text(call),
                  R"({"taskId":"t","callId":"c","name":"n","input":)" + json::dump(v) + "}");
    }
    // Invalid UTF-8 in a held string or in an id is replaced, as the JSON layer does.
    ToolCall bad{"t\xFF", "c", "n", json::Value(std::string("x\xC3"))};
    EXPECT_EQ(tool_call_to_json_text(bad), R"({"taskId":)" + json::dump(json::Value("t\xFF")) +
                                               R"(,"callId":"c","name":"n","input":)" +
                                               json::dump(json::Value(std::string("x\xC3"))) + "}");
}

TEST(Records, EmptyTaskAndValueFormOrder) {
    NativeTask t{"B", "g", "o", TaskStatus::pending, std::nullopt, {}, std::nullopt, 5};
    // Keys sort by bytes: "B" (0x42) comes before "a" (0x61), and "task-10" comes before "task-9"
    // because '1' is below '9'.
    NativeTaskStore store{{"task-9", t}, {"task-10", t}, {"a", t}, {"B", t}};
    const std::string text = native_task_store_to_json_text(store);
    EXPECT_LT(text.find("\"B\":"), text.find("\"a\":"));
    EXPECT_LT(text.find("\"a\":"), text.find("\"task-10\":"));
    EXPECT_LT(text.find("\"task-10\":"), text.find("\"task-9\":"));
    // A task with no calls writes an empty calls object and null for each unset optional.
    EXPECT_NE(text.find(R"("currentStep":null,"calls":{},"result":null,"updatedAt":5)"), std::string::npos);

    SavedCall c;
    c.request = ToolCall{"B", "c1", "fs.read", nullptr};
    c.result = new_tool_result(c.request);
    t.calls["c1"] = c;
    // task_to_json builds a json::Value, and dumping it sorts keys alphabetically, unlike the
    // writer's declaration order; a call without a decision writes decision null.
    EXPECT_EQ(json::dump(task_to_json(t)),
              R"({"calls":{"c1":{"decision":null,"request":{"callId":"c1","input":null,"name":"fs.read","taskId":"B"},)"
              R"("result":{"callId":"c1","error":null,"exitCode":null,"metadata":{},"name":"fs.read","output":null,)"
              R"("path":null,"success":false,"taskId":"B"},"running":false}},"currentStep":null,"goal":"g","id":"B",)"
              R"("owner":"o","result":null,"status":"pending","updatedAt":5})");
}

TEST(Records, ToolCallReaderTable) {
    struct Case {
        const char* input;
        const char* error;  // nullptr: accepted
    };
    // A ToolCall is read from an object with exactly its four keys or from an array of four in
    // declaration order; unknown keys, missing keys, wrong types and wrong lengths each get their
    // own message.
    const Case cases[] = {
        {R"({"taskId":"t","callId":"c","name":"n","input":null})", nullptr},
        {R"(["t","c","n",{"x":1}])", nullptr},
        {R"({"taskId":"t","callId":"c","name":"n","input":1,"extra":2})",
         "unknown field `extra`, expected one of `taskId`, `callId`, `name`, `input`"},
        {R"({"taskId":"t","callId":"c","name":"n"})", "missing field `input`"},
        {R"({"callId":"c","name":"n"})", "missing field `taskId`"},
        {R"({"taskId":1,"callId":"c","name":"n","input":1})", "invalid type: integer `1`, expected a string"},
        {R"(["t","c","n"])", "invalid length 3, expected struct ToolCall with 4 elements"},
        {R"(["t","c","n",1,2])", "invalid length 5, expected fewer elements in array"},
        {R"("t")", "invalid type: string \"t\", expected struct ToolCall"},
    };
    for (const auto& c : cases) {
        auto r = tool_call_from_json(parse_ok(c.input));
        if (c.error) {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        } else {
            EXPECT_TRUE(r) << c.input << ": " << r.error();
        }
    }
    // A repeated record key is refused even when both values agree.
    EXPECT_FALSE(testing::tool_call_from_json_text(R"({"taskId":"t","taskId":"t","callId":"c","name":"n","input":1})"));
    // A free value inside input may repeat a key: the later wins.
    auto dup = testing::tool_call_from_json_text(R"({"taskId":"t","callId":"c","name":"n","input":{"a":1,"a":2}})");
    ASSERT_TRUE(dup) << dup.error();
    EXPECT_EQ(dup->input["a"], 2);
}

TEST(Records, StoredToolResultReaderTable) {
    const std::string base = R"("taskId":"t","callId":"c","name":"n","success":true,"output":null)";
    struct Case {
        std::string text;
        bool ok;
    };
    // Unlike ToolCall, a stored result accepts unknown keys. It still needs output and metadata,
    // refuses repeated keys and wants exitCode to fit an int32: 2147483648 is one past the
    // maximum, -2147483648 is the minimum, and 1.5 is not an integer. The array form needs all
    // nine members.
    const Case cases[] = {
        {"{" + base + R"(,"metadata":{}})", true},
        {"{" + base + R"(,"metadata":{},"extra":[1]})", true},
        {"{" + base + "}", false},                                                          // no metadata
        {R"({"taskId":"t","callId":"c","name":"n","success":true,"metadata":{}})", false},  // no output
        {"{" + base + R"(,"metadata":{},"exitCode":2147483648})", false},
        {"{" + base + R"(,"metadata":{},"exitCode":1.5})", false},
        {"{" + base + R"(,"metadata":{},"exitCode":-2147483648})", true},
        {"{" + base + R"(,"metadata":{},"success":false})", false},  // duplicate
        {R"(["t","c","n",true,null,null,null,null,{}])", true},
        {R"(["t","c","n",true,null])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::tool_result_from_json_text(c.text).has_value(), c.ok) << c.text;
    auto shortArray = testing::tool_result_from_json_text(R"(["t","c","n",true,null])");
    EXPECT_NE(shortArray.error().find("invalid length 5, expected struct ToolResult with 9 elements"),
              std::string::npos);

    // error may also be a plain string, kept as written; a null error and a null path read as
    // empty optionals.
    auto text_error = testing::tool_result_from_json_text("{" + base + R"(,"error":"txt","metadata":{}})");
    ASSERT_TRUE(text_error);
    EXPECT_NE(tool_result_to_json_text(*text_error).find(R"("error":"txt")"), std::string::npos);
    auto null_error = testing::tool_result_from_json_text("{" + base + R"(,"error":null,"path":null,"metadata":{}})");
    ASSERT_TRUE(null_error);
    EXPECT_FALSE(null_error->error);
    EXPECT_FALSE(null_error->path);
}

TEST(Records, LedgerTextReadingRules) {
    const std::string task = R"({"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":1})";
    // Later task id wins; unknown members are dropped.
    auto twice = native_task_store_from_json_text(
        R"({"t":{"id":"t","goal":"first","owner":"o","status":"failed","calls":{},"updatedAt":1},"t":)" + task + "}");
    ASSERT_TRUE(twice) << twice.error();
    // The second entry for "t" replaced the first, so goal is "g" and the status is pending.
    EXPECT_EQ(twice->at("t").goal, "g");
    EXPECT_FALSE(is_terminal(twice->at("t").status));

    // Unknown members in a call and in a task are dropped, and the missing decision, result and
    // currentStep read as null, as the written text shows.
    auto extra = native_task_store_from_json_text(
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{"c":{"request":["t","c","n",1],"running":false,"zz":1}},"updatedAt":1,"more":{}}})");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(
        native_task_store_to_json_text(*extra),
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","currentStep":null,"calls":{"c":{"request":{"taskId":"t","callId":"c","name":"n","input":1},"decision":null,"running":false,"result":null}},"result":null,"updatedAt":1}})");

    // Refused: a repeated status, a missing goal, a negative or fractional updatedAt, a repeated
    // running, a top-level array, empty text, a byte-order mark before the object, and text after
    // it.
    const char* refused[] = {
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","status":"b","calls":{},"updatedAt":1}})",
        R"({"t":{"id":"t","owner":"o","status":"pending","calls":{},"updatedAt":1}})",
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":-1}})",
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":1.5}})",
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{"c":{"request":["t","c","n",1],"running":false,"running":true}},"updatedAt":1}})",
        "[]",
        "",
        "\xEF\xBB\xBF{}",
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":1}} x)",
    };
    for (const char* text : refused) EXPECT_FALSE(native_task_store_from_json_text(text)) << text;
    // updatedAt accepts the full uint64 range, up to its maximum.
    auto max = native_task_store_from_json_text(
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":18446744073709551615}})");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->at("t").updatedAt, std::numeric_limits<std::uint64_t>::max());
}

TEST(Records, LedgerOutputsReadBackInTheJsonLayersForm) {
    // Read straight from the file: an output already in compact form is kept
    // byte for byte, any other is rewritten as the JSON layer writes it.
    const char* outputs[] = {
        R"([{"is_dir":false,"name":"a","path":"/g/a","size":1}])",
        R"({ "b" : 1 , "a" : [ 1.0 , -0 , 1E3 ] })",
        R"({"b":1,"a":2,"b":3})",
        R"(["\u0041\/\u00e9\u001F\u0008\ud83d\ude00","\u001f\b"])",
        R"({"\u0062":1,"a":{"z":null,"y":[[],{}]}})",
        R"([18446744073709551616,-9223372036854775809,0.1,1e300,-0.0,5])",
    };
    // Each output sits in one task's result and must be kept in json::dump's form. The cases cover
    // spacing, float forms, a repeated key, escapes of plain characters, nested empty containers,
    // and integers beyond the int64 and uint64 ranges.
    for (const char* output : outputs) {
        const std::string text = std::string(R"({"t":{"id":"t","goal":"g","owner":"o","status":"running","calls":{"c":)"
                                             R"({"request":{"taskId":"t","callId":"c","name":"n","input":null},)"
                                             R"("running":false,"result":{"taskId":"t","callId":"c","name":"n",)"
                                             R"("success":true,"output":)") +
                                 output + R"(,"metadata":{}}}},"updatedAt":1}})";
        auto store = native_task_store_from_json_text(text);
        ASSERT_TRUE(store) << output << ": " << store.error();
        const StoredJson& held = store->at("t").calls.at("c").result->output;
        EXPECT_EQ(held.text(), json::dump(parse_ok(output))) << output;
    }
    // Records written as arrays read as the record readers read them.
    auto arrays = native_task_store_from_json_text(
        R"({"t":["t","g","o","pending",null,{"c":[["t","c","n",{"k":1}],true,false,)"
        R"(["t","c","n",false,{ "x" : 1 },{"code":"E","message":"m"},null,null,{}]]},null,7]})");
    ASSERT_TRUE(arrays) << arrays.error();
    const SavedCall& c = arrays->at("t").calls.at("c");
    // An output inside an array record is brought to the same form, so the spaced object comes
    // back compact.
    EXPECT_EQ(c.result->output.text(), R"({"x":1})");
    EXPECT_EQ(arrays->at("t").updatedAt, 7u);
    // Keys repeated inside a record are refused wherever the record sits.
    EXPECT_FALSE(native_task_store_from_json_text(
        R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":1,"x":1,"x":2}})"));
}

// Numbers in the file read exactly as the JSON layer reads them: the same
// kinds, the same written form, the same faults at the same byte.
TEST(Records, LedgerNumbersReadAsTheJsonLayerReadsThem) {
    const std::string before = R"({"t":{"id":"t","goal":"g","owner":"o","status":"running","calls":{"c":{)"
                               R"("request":{"taskId":"t","callId":"c","name":"n","input":null},"running":false,)"
                               R"("result":{"taskId":"t","callId":"c","name":"n","success":true,"output":)";
    const std::string after = R"(,"metadata":{}}}},"updatedAt":1}})";
    // Turns an offset within the number into the offset in the whole text by adding the length of
    // the text before it.
    const auto at = [&](const char* message, std::size_t offset) {
        return std::string(message) + " at byte " + std::to_string(before.size() + offset);
    };
    // Integers out of range become doubles, -0 becomes -0.0 and exponents are expanded. Faults
    // report where parsing stopped: "1.e5" at offset 2, the missing exponent digits of "1e+" at 3,
    // and "-01" at the "1" that follows -0.
    const struct {
        const char* number;
        std::string held;  // the output as kept, or the reading error
    } outputs[] = {
        {"1.5e-3", "0.0015"},
        {"-0", "-0.0"},
        {"1E3", "1000.0"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"-", at("invalid number", 1)},
        {"1.e5", at("invalid number", 2)},
        {"1e+", at("invalid number", 3)},
        {"-1e400", at("number out of range", 0)},
        {"-01", at("expected `,` or `}`", 2)},
        {"+1", at("expected value", 0)},
    };
    for (const auto& c : outputs) {
        auto store = native_task_store_from_json_text(before + c.number + after);
        EXPECT_EQ(store ? std::string(store->at("t").calls.at("c").result->output.text()) : store.error(), c.held)
            << c.number;
    }

    // updatedAt must be a uint64: 1E3 reads as a float and is refused at the offset after the
    // number, three bytes in, while +1 is refused at its first byte.
    const std::string task = R"({"t":{"id":"t","goal":"g","owner":"o","status":"pending","calls":{},"updatedAt":)";
    const struct {
        const char* number;
        std::string error;
    } stamps[] = {
        {"1e400", "number out of range at byte " + std::to_string(task.size())},
        {"1E3", "invalid value: expected u64 at byte " + std::to_string(task.size() + 3)},
        {"+1", "invalid type: expected u64 at byte " + std::to_string(task.size())},
    };
    for (const auto& c : stamps) {
        auto store = native_task_store_from_json_text(task + c.number + "}}");
        ASSERT_FALSE(store) << c.number;
        EXPECT_EQ(store.error(), c.error) << c.number;
    }
}

// Strings in the file read exactly as the JSON layer reads them: a string
// field and a stored output refuse the same faults, with the same text, at
// the same byte.
TEST(Records, LedgerStringsFaultAsTheJsonLayerDoes) {
    const std::string task = R"({"t":{"id":"t","goal":)";
    const std::string rest = R"(,"owner":"o","status":"pending","calls":{},"updatedAt":1}})";
    const std::string before = R"({"t":{"id":"t","goal":"g","owner":"o","status":"running","calls":{"c":{)"
                               R"("request":{"taskId":"t","callId":"c","name":"n","input":null},"running":false,)"
                               R"("result":{"taskId":"t","callId":"c","name":"n","success":true,"output":)";
    const std::string after = R"(,"metadata":{}}}},"updatedAt":1}})";
    // Each literal is first parsed alone by json::parse, whose column is one-based. It is then
    // placed as a goal and as a stored output, where the offset counts from zero over the whole
    // text, so both name the same byte.
    const struct {
        std::string string;  // a JSON string literal
        const char* fault;
        std::size_t at;  // byte of the literal the fault lies at
    } cases[] = {
        {"\"a\x01"
         "b\"",
         "control character (\\u0000-\\u001F) found while parsing a string", 2},
        {"\"a\xC0\xAF"
         "b\"",
         "invalid unicode code point", 2},
        {"\"\xED\xA0\x80\"", "invalid unicode code point", 1},
        {"\"a\\x\"", "invalid escape", 3},
        {"\"\\u12G4\"", "invalid escape", 5},
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 7},
        {"\"\\ud800x\"", "unexpected end of hex escape", 7},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 13},
    };
    for (const auto& c : cases) {
        auto layer = json::parse(c.string);
        ASSERT_FALSE(layer) << c.string;
        EXPECT_EQ(layer.error().message, c.fault) << c.string;
        EXPECT_EQ(layer.error().column, c.at + 1) << c.string;
        for (const auto& [head, tail] : {std::pair{task, rest}, std::pair{before, after}}) {
            auto store = native_task_store_from_json_text(head + c.string + tail);
            ASSERT_FALSE(store) << c.string;
            EXPECT_EQ(store.error(), std::string(c.fault) + " at byte " + std::to_string(head.size() + c.at))
                << c.string;
        }
    }
}

// Ids are 1 to 180 bytes long. Spaces, dots, slashes, non-ASCII letters and newlines are refused,
// while hyphens, colons, underscores, digits and letters of either case are accepted.
TEST(Records, IdsStatusesAndClock) {
    EXPECT_FALSE(is_valid_id(""));
    EXPECT_FALSE(is_valid_id(std::string(181, 'a')));
    EXPECT_TRUE(is_valid_id(std::string(180, 'a')));
    for (const char* bad : {"a b", "a.b", "a/b", "é", "a\n"}) EXPECT_FALSE(is_valid_id(bad)) << bad;
    EXPECT_TRUE(is_valid_id("sub-1:a_B"));
    // The terminal statuses are failed, blocked, completed and cancelled, and status names match
    // case-sensitively.
    for (const char* s : {"failed", "blocked", "completed", "cancelled"}) EXPECT_TRUE(is_terminal_status(s));
    for (const char* s : {"pending", "running", "waiting_approval", "Completed", ""})
        EXPECT_FALSE(is_terminal_status(s));
    // The clock is checked only against a fixed lower bound in milliseconds.
    EXPECT_GT(now_unix_ms(), 1600000000000ull);
}

// A running task is not stopped and a completed one is; an unknown id counts as stopped, and once
// the map is poisoned, the via-state query reports even the running task as stopped.
TEST(Records, TaskStoppedCountsMissingAndUnusableAsStopped) {
    test::TempDir dir;
    test::TestApp app(dir.path());
    (*agent_runtime::native_task_store(app.state()).lock())
        ->emplace("open", NativeTask{"open", "g", "o", TaskStatus::running, {}, {}, {}, 1});
    (*agent_runtime::native_task_store(app.state()).lock())
        ->emplace("done", NativeTask{"done", "g", "o", TaskStatus::completed, {}, {}, {}, 1});
    EXPECT_FALSE(is_task_stopped(app.state(), "open"));
    EXPECT_TRUE(is_task_stopped(app.state(), "done"));
    EXPECT_TRUE(is_task_stopped(app.state(), "missing"));
    agent_runtime::native_task_store(app.state()).poison_for_test();
    EXPECT_TRUE(is_task_stopped_via_state(app, "open"));
}

}  // namespace
}  // namespace varn::agent_runtime
