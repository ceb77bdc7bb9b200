// What each argument reader gives, and the exact text a page receives when
// an argument is refused.
#include "agent_runtime/records.hpp"
#include "call_fixture.hpp"
#include "commands/operation_table.hpp"

#include <gtest/gtest.h>

namespace varn {
namespace {

using testing::make_call;

// One kind per argument reader under test, so a single table can mix them.
enum class Kind { text, optional_text, boolean, text_list, optional_json, tool_call };

// Renders a reader's success so one table can hold every kind.
Result<std::string> read(Kind kind, std::string_view command, std::string_view key, const CommandCall& call) {
    // A reader's failure text passes through unchanged; only a success is rendered.
    auto as_json = [](auto&& r, auto&& render) -> Result<std::string> {
        if (!r) return std::unexpected(r.error());
        return render(*r);
    };
    switch (kind) {
        case Kind::text:
            // Text is rendered as a JSON string, so quotes and escapes in the value show in the
            // expected text.
            return as_json(command_arg_string(command, key, call), [](auto& v) { return json::dump(json::Value(v)); });
        case Kind::optional_text:
            // An absent value renders as "none", telling it apart from an empty string, which
            // renders as "".
            return as_json(command_arg_optional_string(command, key, call),
                           [](auto& v) { return v ? json::dump(json::Value(*v)) : std::string("none"); });
        case Kind::boolean:
            return as_json(command_arg_bool(command, key, call),
                           [](bool v) { return std::string(v ? "true" : "false"); });
        case Kind::text_list:
            return as_json(command_arg_string_list(command, key, call),
                           [](auto& v) { return json::dump(json::Value(v)); });
        case Kind::optional_json:
            return as_json(command_arg_optional_json(command, key, call),
                           [](auto& v) { return v ? json::dump(*v) : std::string("none"); });
        case Kind::tool_call:
            // The record reader is given tool_call_from_json; the four fields are joined with '|'
            // and the input is dumped as JSON.
            return as_json(command_arg_record(command, key, call, agent_runtime::tool_call_from_json),
                           [](const agent_runtime::ToolCall& c) {
                               return c.taskId + "|" + c.callId + "|" + c.name + "|" + json::dump(c.input);
                           });
    }
    // Reached only for a value outside the enum, since each case above returns.
    return std::unexpected(std::string("unreachable"));
}

struct Case {
    const char* what;
    Kind kind;
    const char* command;
    const char* key;
    // A null payload leaves the raw-bytes payload in place, so every reader, optional ones too,
    // must refuse it.
    const char* payload;   // JSON text, or nullptr for a raw-bytes payload
    const char* expected;  // rendered value, or the failure text after "ERR "
};

// Required readers report a missing key when the payload is not an object, while optional ones
// give "none"; keys match case-sensitively, extra keys are ignored, and a ToolCall is read from an
// object with exactly its four fields or from a four-element array in field order.
const Case kCases[] = {
    // The payload is raw bytes: every payload argument fails, optional ones too.
    {"bytes, text", Kind::text, "revoke_folder", "path", nullptr,
     "ERR invalid args `path` for command `revoke_folder`: command revoke_folder expected a value for key path but "
     "the IPC call used a bytes payload"},
    {"bytes, optional text", Kind::optional_text, "wms_connection", "code", nullptr,
     "ERR invalid args `code` for command `wms_connection`: command wms_connection expected a value for key code but "
     "the IPC call used a bytes payload"},
    {"bytes, optional json", Kind::optional_json, "agent_task_end", "result", nullptr,
     "ERR invalid args `result` for command `agent_task_end`: command agent_task_end expected a value for key result "
     "but the IPC call used a bytes payload"},

    // Missing keys; a payload that is not an object holds no key.
    {"missing text", Kind::text, "list_directory", "path", "{}",
     "ERR invalid args `path` for command `list_directory`: command list_directory missing required key path"},
    {"key is case-sensitive", Kind::text, "list_directory", "path", R"({"Path":"/a"})",
     "ERR invalid args `path` for command `list_directory`: command list_directory missing required key path"},
    {"array payload", Kind::text, "read_text_file", "path", R"(["/a"])",
     "ERR invalid args `path` for command `read_text_file`: command read_text_file missing required key path"},
    {"null payload", Kind::boolean, "agent_approval_decide", "allow", "null",
     "ERR invalid args `allow` for command `agent_approval_decide`: command agent_approval_decide missing required "
     "key allow"},
    {"string payload", Kind::text_list, "miniapp_execute_tool", "folders", R"("folders")",
     "ERR invalid args `folders` for command `miniapp_execute_tool`: command miniapp_execute_tool missing required "
     "key folders"},
    {"array payload, optional", Kind::optional_text, "wms_connection", "code", R"(["1"])", "none"},
    {"missing optional text", Kind::optional_text, "wms_connection", "code", "{}", "none"},
    {"missing optional json", Kind::optional_json, "agent_task_end", "result", R"({"id":"t"})", "none"},
    {"missing request", Kind::tool_call, "agent_execute_tool", "request", R"({"owner":"u"})",
     "ERR invalid args `request` for command `agent_execute_tool`: command agent_execute_tool missing required key "
     "request"},

    // Wrong types, in the JSON reader's wording.
    {"integer for text", Kind::text, "read_text_file", "path", R"({"path":5})",
     "ERR invalid args `path` for command `read_text_file`: invalid type: integer `5`, expected a string"},
    {"null for text", Kind::text, "read_text_file", "path", R"({"path":null})",
     "ERR invalid args `path` for command `read_text_file`: invalid type: null, expected a string"},
    {"boolean for text", Kind::text, "open_external", "url", R"({"url":true})",
     "ERR invalid args `url` for command `open_external`: invalid type: boolean `true`, expected a string"},
    {"string for bool", Kind::boolean, "agent_approval_decide", "allow", R"({"allow":"true"})",
     "ERR invalid args `allow` for command `agent_approval_decide`: invalid type: string \"true\", expected a "
     "boolean"},
    {"null for bool", Kind::boolean, "agent_approval_decide", "allow", R"({"allow":null})",
     "ERR invalid args `allow` for command `agent_approval_decide`: invalid type: null, expected a boolean"},
    {"integer for optional text", Kind::optional_text, "wms_connection", "code", R"({"code":12345678})",
     "ERR invalid args `code` for command `wms_connection`: invalid type: integer `12345678`, expected a string"},
    {"bad list element", Kind::text_list, "miniapp_execute_tool", "folders", R"({"folders":["/a",7,"/b"]})",
     "ERR invalid args `folders` for command `miniapp_execute_tool`: invalid type: integer `7`, expected a string"},
    {"null list element", Kind::text_list, "miniapp_execute_tool", "applications", R"({"applications":[null]})",
     "ERR invalid args `applications` for command `miniapp_execute_tool`: invalid type: null, expected a string"},
    {"string for list", Kind::text_list, "miniapp_execute_tool", "folders", R"({"folders":"/a"})",
     "ERR invalid args `folders` for command `miniapp_execute_tool`: invalid type: string \"/a\", expected a "
     "sequence"},
    {"null for list", Kind::text_list, "miniapp_execute_tool", "folders", R"({"folders":null})",
     "ERR invalid args `folders` for command `miniapp_execute_tool`: invalid type: null, expected a sequence"},
    {"null request", Kind::tool_call, "agent_execute_tool", "request", R"({"request":null})",
     "ERR invalid args `request` for command `agent_execute_tool`: invalid type: null, expected struct ToolCall"},

    // Accepted values.
    {"text", Kind::text, "read_text_file", "path", R"({"path":"/tmp/a.txt"})", R"("/tmp/a.txt")"},
    {"empty text", Kind::text, "read_text_file", "path", R"({"path":""})", R"("")"},
    {"extra keys", Kind::text, "read_text_file", "path", R"({"zz":1,"path":"/a","aa":[]})", R"("/a")"},
    {"unicode text", Kind::text, "write_text_file", "content", R"({"content":"总结\u0000\n"})", "\"总结\\u0000\\n\""},
    {"bool", Kind::boolean, "agent_approval_decide", "allow", R"({"allow":false})", "false"},
    {"list", Kind::text_list, "miniapp_execute_tool", "folders", R"({"folders":["/b","/a"]})", R"(["/b","/a"])"},
    {"empty list", Kind::text_list, "miniapp_execute_tool", "folders", R"({"folders":[]})", "[]"},
    {"null optional text", Kind::optional_text, "wms_connection", "code", R"({"code":null})", "none"},
    {"optional text", Kind::optional_text, "wms_connection", "code", R"({"code":"12345678"})", R"("12345678")"},
    {"null optional json", Kind::optional_json, "agent_task_end", "result", R"({"result":null})", "none"},
    {"optional json unchanged", Kind::optional_json, "agent_task_end", "result",
     R"({"result":{"b":1.0,"a":[false,"x"]}})", R"({"a":[false,"x"],"b":1.0})"},
    {"optional json scalar", Kind::optional_json, "agent_task_end", "result", R"({"result":0})", "0"},

    // The ToolCall record.
    {"tool call object", Kind::tool_call, "agent_execute_tool", "request",
     R"({"request":{"taskId":"t1","callId":"c1","name":"fs.read","input":{"path":"/a"}}})",
     R"(t1|c1|fs.read|{"path":"/a"})"},
    {"tool call null input", Kind::tool_call, "miniapp_execute_tool", "request",
     R"({"request":{"taskId":"t1","callId":"c1","name":"app.list","input":null}})", "t1|c1|app.list|null"},
    {"tool call array", Kind::tool_call, "agent_execute_tool", "request", R"({"request":["t","c","fs.list",[1]]})",
     "t|c|fs.list|[1]"},
    {"tool call missing input", Kind::tool_call, "agent_execute_tool", "request",
     R"({"request":{"taskId":"t1","callId":"c1","name":"fs.read"}})",
     "ERR invalid args `request` for command `agent_execute_tool`: missing field `input`"},
    {"tool call wrong id type", Kind::tool_call, "miniapp_execute_tool", "request",
     R"({"request":{"taskId":5,"callId":"c1","name":"fs.read","input":1}})",
     "ERR invalid args `request` for command `miniapp_execute_tool`: invalid type: integer `5`, expected a string"},
    {"tool call unknown field", Kind::tool_call, "agent_execute_tool", "request",
     R"({"request":{"taskId":"t","callId":"c","name":"n","input":1,"zz":1}})",
     "ERR invalid args `request` for command `agent_execute_tool`: unknown field `zz`, expected one of `taskId`, "
     "`callId`, `name`, `input`"},
    {"tool call short array", Kind::tool_call, "agent_execute_tool", "request", R"({"request":["t","c","n"]})",
     "ERR invalid args `request` for command `agent_execute_tool`: invalid length 3, expected struct ToolCall with 4 "
     "elements"},
    {"tool call string", Kind::tool_call, "agent_execute_tool", "request", R"({"request":"t"})",
     "ERR invalid args `request` for command `agent_execute_tool`: invalid type: string \"t\", expected struct "
     "ToolCall"},
};

TEST(CommandArgs, ReadersGiveTheValueOrTheWrappedText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Raw bytes are the default payload; a row with JSON text replaces them with the parsed
        // value, and parse failure stops the test.
        Payload payload = RawBytes{"\x01\x02 raw"};
        if (c.payload != nullptr) {
            auto parsed = json::parse(c.payload);
            ASSERT_TRUE(parsed.has_value()) << c.payload;
            payload = *parsed;
        }
        // No application and an empty responder, since the readers look only at the payload.
        CommandCall call = make_call(c.command, std::move(payload), nullptr, Responder());
        auto got = read(c.kind, c.command, c.key, call);
        // Failures get the "ERR " prefix so one string compares against the table's expected text.
        std::string rendered = got ? *got : "ERR " + got.error();
        EXPECT_EQ(rendered, c.expected);
    }
}

TEST(CommandArgs, ImplicitArgumentsIgnoreThePayload) {
    // A raw-bytes payload shows that the window is read from the call itself, not from the
    // payload.
    CommandCall call = make_call("show_main", RawBytes{"x"}, nullptr, Responder(), "zorlet");
    EXPECT_EQ(get_invoking_webview_window(call).value(), "zorlet");
    // An empty window name gives the failure text instead of a window.
    call.window.clear();
    EXPECT_EQ(get_invoking_webview_window(call).error(), "current webview is not a WebviewWindow");
    // No application handle is a fault of the caller, reported as a failure.
    EXPECT_THROW(app_handle_from_webview(call), std::logic_error);
}

}  // namespace
}  // namespace varn
