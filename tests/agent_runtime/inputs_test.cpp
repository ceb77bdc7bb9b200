/*
 * Tests the readers that turn a parsed JSON value into a tool's input struct, where each reader
 * accepts either an object with named fields or a positional array and returns either the struct
 * or an error text. Each test checks the accepted shapes, the defaults filled in for omitted
 * fields and the exact error text for a wrong type, an unknown field, a missing field or a wrong
 * array length.
 */
#include "agent_runtime/inputs.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace varn::agent_runtime {
namespace {

using test::parse_ok;

// One table row: the JSON text to parse and the exact error text the reader must return for it.
struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
};

// Works for any reader that takes a parsed value and returns a result with a boolean test and
// error().
template <typename Reader>
void run_table(Reader reader, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        auto r = reader(parse_ok(c.input));
        if (c.error) {
            // An input that should fail but was accepted ends the table here, so error() is never
            // read from a success and the later rows are skipped.
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        } else {
            // An unexpected rejection streams its error text, so the failing row shows why it was
            // refused.
            EXPECT_TRUE(r) << c.input << ": " << r.error();
        }
    }
}

TEST(ToolInputs, PathAndWriteInputs) {
    // Field names match case-sensitively, so `Path` and `PATH` count as unknown. The array form is
    // positional and refuses both too few and too many elements, and a bare string is not a
    // struct.
    run_table(path_input_from_json, {
                                        {R"({"path":"/a"})", nullptr},
                                        {R"(["/a"])", nullptr},
                                        {R"({"path":"/a","Path":"/b"})", "unknown field `Path`, expected `path`"},
                                        {R"({"PATH":"/a"})", "unknown field `PATH`, expected `path`"},
                                        {"[]", "invalid length 0, expected struct PathInput with 1 element"},
                                        {R"(["/a","/b"])", "invalid length 2, expected fewer elements in array"},
                                        {R"({"path":null})", "invalid type: null, expected a string"},
                                        {"{}", "missing field `path`"},
                                        {R"("/a")", "invalid type: string \"/a\", expected struct PathInput"},
                                    });
    // Both fields are required, but an empty content string is accepted.
    run_table(write_input_from_json, {
                                         {R"({"path":"p","content":""})", nullptr},
                                         {R"({"path":"p"})", "missing field `content`"},
                                         {R"(["p"])", "invalid length 1, expected struct WriteInput with 2 elements"},
                                     });
}

TEST(ToolInputs, ShellInputDefaultsAndFieldRules) {
    // Omitted optional fields take defaults: no args, a 30000 ms timeout, no stdin and no input
    // steps.
    auto minimal = shell_input_from_json(parse_ok(R"({"program":"ls","cwd":"/"})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->args.empty());
    EXPECT_EQ(minimal->timeoutMs, 30000u);
    EXPECT_FALSE(minimal->stdin_text);
    EXPECT_TRUE(minimal->inputSteps.empty());

    // Positional order is program, args, cwd, so ["ls",["-l"],"/"] yields args {"-l"} and the same
    // default timeout.
    auto array = shell_input_from_json(parse_ok(R"(["ls",["-l"],"/"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->args, std::vector<std::string>{"-l"});
    EXPECT_EQ(array->timeoutMs, 30000u);

    // A null stdin reads as absent, though a null timeoutMs is rejected below. A step given as a
    // two-element array maps to waitFor then send, and a timeout of 0 is kept.
    auto steps = shell_input_from_json(
        parse_ok(R"({"program":"p","cwd":"/","stdin":null,"inputSteps":[["Name:","x\n"]],"timeoutMs":0})"));
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->inputSteps.size(), 1u);
    EXPECT_EQ(steps->inputSteps[0].waitFor, "Name:");
    EXPECT_EQ(steps->timeoutMs, 0u);

    // timeoutMs must be a non-negative JSON integer; 5000.0 fails as a float even though its value
    // is whole.
    run_table(
        shell_input_from_json,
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

TEST(ToolInputs, AppActAndWmsInputs) {
    // A null processId and an omitted one both read as absent.
    auto none = app_input_from_json(parse_ok(R"({"appId":"a","processId":null})"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->processId);
    auto one = app_input_from_json(parse_ok(R"(["a"])"));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->processId);
    // processId is bounded to u32: 4294967295 passes and 4294967296 fails. The first problem in
    // field order is reported, so `appId`:5 before `zz` gives the type error, while `Zz` first
    // gives the unknown-field error.
    run_table(app_input_from_json,
              {
                  {R"({"appId":"a","processId":4294967295})", nullptr},
                  {R"({"appId":"a","processId":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                  {R"({"appId":5,"zz":1})", "invalid type: integer `5`, expected a string"},
                  {R"({"Zz":1,"appId":5})", "unknown field `Zz`, expected `appId` or `processId`"},
              });
    // elementId must be a JSON integer; the numeric string "3" is refused.
    run_table(act_input_from_json,
              {
                  {R"({"appId":"a","observationId":"o","elementId":3,"action":"invoke"})", nullptr},
                  {R"({"appId":"a","observationId":"o","elementId":"3","action":"invoke"})",
                   "invalid type: string \"3\", expected u64"},
                  {"{}", "missing field `appId`"},
                  {R"(["a","o",1])", "invalid length 3, expected struct ActInput with 5 elements"},
              });
    // Omitted optional fields default to startSequence 1 and an empty prefix.
    auto wms = wms_input_from_json(parse_ok(R"({"mode":"tracking","numbers":["A1"]})"));
    ASSERT_TRUE(wms);
    EXPECT_EQ(wms->startSequence, 1u);
    EXPECT_EQ(wms->prefix, "");
    // startSequence 0 is accepted, and the length error names this struct Input.
    run_table(wms_input_from_json,
              {
                  {R"({"mode":"m","numbers":[],"startSequence":0})", nullptr},
                  {R"({"mode":"m","numbers":[],"prefix":null})", "invalid type: null, expected a string"},
                  {R"(["m"])", "invalid length 1, expected struct Input with 4 elements"},
                  {R"({"mode":"m"})", "missing field `numbers`"},
              });
}

}  // namespace
}  // namespace varn::agent_runtime
