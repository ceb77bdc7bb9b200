// Reading the shell.session input: the variants, the defaults and every kind
// of error, in both the object and the array form.
#include "shell_sessions/input.hpp"
#include "support/reader_table.hpp"

#include <gtest/gtest.h>

namespace ss = varn::shell_sessions;
using varn::json::Value;

namespace {

// Parses fixed test text; a parse failure is recorded against that text, but the test goes on with
// a default Value, so the reader under test reports its own error instead of the test crashing on
// an empty optional.
Value parse(const char* text) {
    auto v = varn::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Value());
}

}  // namespace

// The object form needs only the fields without defaults: args falls back to empty, waitMs to 0
// and closeStdin to false. Key order does not matter, as the stop object puts sessionId before
// operation.
TEST(SessionInput, ReadsEachVariantWithDefaults) {
    auto start = ss::session_input_from_json(
        parse(R"({"operation":"start","program":"/bin/cat","cwd":"/tmp","timeoutMs":30000})"));
    ASSERT_TRUE(start) << start.error();
    const auto& s = std::get<ss::Start>(*start);
    EXPECT_EQ(s.program, "/bin/cat");
    EXPECT_TRUE(s.args.empty());
    EXPECT_EQ(s.cwd, "/tmp");
    EXPECT_EQ(s.timeoutMs, 30000u);

    auto read = ss::session_input_from_json(parse(R"({"operation":"read","sessionId":"shell-1"})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<ss::Read>(*read).sessionId, "shell-1");
    EXPECT_EQ(std::get<ss::Read>(*read).waitMs, 0u);

    auto write = ss::session_input_from_json(parse(R"({"operation":"write","sessionId":"s","text":""})"));
    ASSERT_TRUE(write) << write.error();
    EXPECT_EQ(std::get<ss::Write>(*write).text, "");
    EXPECT_FALSE(std::get<ss::Write>(*write).closeStdin);

    auto stop = ss::session_input_from_json(parse(R"({"sessionId":"s","operation":"stop"})"));
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(std::get<ss::Stop>(*stop).sessionId, "s");

    // With every Start field given, args keeps the given strings in their order.
    auto zero = ss::session_input_from_json(
        parse(R"({"operation":"start","program":"p","args":["a","b"],"cwd":"c","timeoutMs":0})"));
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(std::get<ss::Start>(*zero).timeoutMs, 0u);  // the range is judged later
    EXPECT_EQ(std::get<ss::Start>(*zero).args, (std::vector<std::string>{"a", "b"}));

    // In the array form the tag comes first and the fields follow by position; a trailing
    // defaulted field may be left off, as waitMs is for read, while write's fourth element sets
    // closeStdin.
    auto arr_stop = ss::session_input_from_json(parse(R"(["stop","s1"])"));
    ASSERT_TRUE(arr_stop) << arr_stop.error();
    EXPECT_EQ(std::get<ss::Stop>(*arr_stop).sessionId, "s1");
    auto arr_read = ss::session_input_from_json(parse(R"(["read","s2"])"));
    ASSERT_TRUE(arr_read) << arr_read.error();
    EXPECT_EQ(std::get<ss::Read>(*arr_read).waitMs, 0u);
    auto arr_write = ss::session_input_from_json(parse(R"(["write","s3","hi",true])"));
    ASSERT_TRUE(arr_write) << arr_write.error();
    EXPECT_TRUE(std::get<ss::Write>(*arr_write).closeStdin);
}

// Each row pairs one input with its exact error text. The tag is checked before any body field, so
// a faulty body with no tag still reports the missing operation, and an input that is neither an
// object nor an array names the enum.
TEST(SessionInput, ErrorsNameWhatWentWrong) {
    const struct {
        const char* input;
        const char* error;
    } cases[] = {
        // The tag comes first, whatever else is wrong.
        {R"({"program":5,"zzz":1})", "missing field `operation`"},
        {R"([])", "missing field `operation`"},
        {R"({"operation":"Start","program":"p","cwd":"c","timeoutMs":1})",
         "unknown variant `Start`, expected one of `start`, `read`, `write`, `stop`"},
        {R"({"operation":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"("start")", "invalid type: string \"start\", expected internally tagged enum Input"},
        {R"(null)", "invalid type: null, expected internally tagged enum Input"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Input"},
        // Object bodies: the smallest faulty key decides; missing keys last.
        {R"({"operation":"stop","sessionId":"s","waitMs":5})", "unknown field `waitMs`, expected `sessionId`"},
        {R"({"operation":"read","sessionId":"s","text":"x"})",
         "unknown field `text`, expected `sessionId` or `waitMs`"},
        {R"({"operation":"start","program":"p","cwd":"c","timeoutMs":30000.0})",
         "invalid type: floating point `30000.0`, expected u64"},
        {R"({"operation":"start","program":"p","cwd":"c","timeoutMs":-5})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"operation":"start","zzz":1,"args":5})", "invalid type: integer `5`, expected a sequence"},
        {R"({"operation":"start","program":"p","args":["a",1],"cwd":"c","timeoutMs":1})",
         "invalid type: integer `1`, expected a string"},
        {R"({"operation":"start","program":"p","timeoutMs":1})", "missing field `cwd`"},
        {R"({"operation":"write","sessionId":"s"})", "missing field `text`"},
        {R"({"operation":"write","sessionId":"s","text":"t","closeStdin":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"operation":"read","sessionId":"s","waitMs":null})", "invalid type: null, expected u64"},
        {R"({"operation":"start","program":"p","args":null,"cwd":"c","timeoutMs":1})",
         "invalid type: null, expected a sequence"},
        {R"({"operation":"stop","sessionId":null})", "invalid type: null, expected a string"},
        // Array bodies.
        {R"(["start","p"])", "invalid length 2, expected struct variant Input::Start with 4 elements"},
        {R"(["stop","s",1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["read","s",1,2])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["write","s"])", "invalid length 1, expected struct variant Input::Write with 3 elements"},
        {R"(["stop"])", "invalid length 0, expected struct variant Input::Stop with 1 element"},
    };
    // In array bodies the reported length counts only the elements after the tag. A list that is
    // too long reports the count expected, while one that is too short reports the position of the
    // first missing required field: ["start","p"] gives 2 because args has a default and cwd, at
    // position 2, is the first one absent.
    for (const auto& c : cases) {
        auto r = ss::session_input_from_json(parse(c.input));
        // ASSERT stops at the first input that is wrongly accepted, because r.error() would not be
        // usable then.
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
}

// The one-shot shell input is read through the shared reader-table helper. program and cwd are its
// only required fields; the rest default to no args, a 30000 ms timeout, no stdin and no input
// steps.
TEST(ToolInputs, ShellInputDefaultsAndFieldRules) {
    using varn::test::parse_input;
    auto minimal = ss::shell_input_from_json(parse_input(R"({"program":"ls","cwd":"/"})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->args.empty());
    EXPECT_EQ(minimal->timeoutMs, 30000u);
    EXPECT_FALSE(minimal->stdin_text);
    EXPECT_TRUE(minimal->inputSteps.empty());

    // Array form by position is program, args, cwd; the trailing fields take their defaults.
    auto array = ss::shell_input_from_json(parse_input(R"(["ls",["-l"],"/"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->args, std::vector<std::string>{"-l"});
    EXPECT_EQ(array->timeoutMs, 30000u);

    // stdin given as null reads as absent, while the table below refuses null for timeoutMs, args
    // and inputSteps. An input step may be a [waitFor, send] pair, and a zero timeout passes the
    // reader.
    auto steps = ss::shell_input_from_json(
        parse_input(R"({"program":"p","cwd":"/","stdin":null,"inputSteps":[["Name:","x\n"]],"timeoutMs":0})"));
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->inputSteps.size(), 1u);
    EXPECT_EQ(steps->inputSteps[0].waitFor, "Name:");
    EXPECT_EQ(steps->timeoutMs, 0u);

    // Each row pairs an input with the exact error it must produce; an input step given as an
    // object must have both waitFor and send and nothing else.
    varn::test::run_reader_table(
        ss::shell_input_from_json,
        {
            {R"({"program":"p","cwd":"/","timeoutMs":null})", "invalid type: null, expected u64"},
            {R"({"program":"p","cwd":"/","timeoutMs":5000.0})", "invalid type: floating point `5000.0`, expected u64"},
            {R"({"program":"p","cwd":"/","timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
            {R"({"program":"p","cwd":"/","args":null})", "invalid type: null, expected a sequence"},
            {R"({"program":"p","cwd":"/","args":["a",1]})", "invalid type: integer `1`, expected a string"},
            {R"({"program":"p","cwd":"/","inputSteps":null})", "invalid type: null, expected a sequence"},
            {R"({"program":"p","cwd":"/","inputSteps":[{"waitFor":"x"}]})", "missing field `send`"},
            {R"({"program":"p","cwd":"/","inputSteps":[{"waitFor":"x","send":"y","z":1}]})",
             "unknown field `z`, expected `waitFor` or `send`"},
            // `args` has a default; the count is the position of `cwd`, the first required field missing.
            {R"(["ls"])", "invalid length 2, expected struct ShellInput with 6 elements"},
        });
}
