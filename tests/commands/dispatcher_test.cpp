// The dispatcher over the page commands: exact names, argument order,
// reply kinds, one answer per call, and where each kind of command runs.
#include "agent_runtime/records.hpp"
#include "app/wiring.hpp"
#include "cloud/cloud_bridge.hpp"
#include "commands/dispatcher.hpp"
#include "config/config_fixture.hpp"
#include "core/call_fixture.hpp"
#include "core/headless_app.hpp"
#include "net/http_client.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace varn {
namespace {

using testing::AnswerLog;
using testing::failure_json;
using testing::make_call;
// What the service links' operations take.
using Client = std::shared_ptr<net::HttpClient>;

// Parses a JSON literal written in a test and throws on malformed text, so a typo in a test
// payload fails that test at once instead of sending an empty or partial payload to the
// dispatcher.
json::Value parse(const char* text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

// Each test gets a headless app over its own temporary directory and a copy of the page command
// table whose operations, as the empty-arguments test shows, answer the not-available text. Tests
// swap in their own operations with replace, and those operations note what they saw through the
// mutex-guarded record list.
class DispatcherTest : public ::testing::Test {
protected:
    // dir_ is declared before app_, so it is built first and its path exists when app_ is
    // constructed; reordering those two members would hand app_ the path of an unbuilt TempDir.
    DispatcherTest() : app_(dir_.path(), 4), ops_(page_commands(Wiring{}).unavailable()) {
        // The service links' rows read the shared client (which sends
        // nothing here: their operations are the tests').
        auto client = net::HttpClient::create();
        // If no client can be created, construction throws with the client's error text, so the
        // test fails rather than running rows that read an empty shared client.
        if (!client) throw std::runtime_error(client.error());
        app_.state().http_client = std::move(*client);
    }

    // Invokes one call and waits for its answer.
    Answer call(const std::string& name, Payload payload, const std::string& window = "main") {
        // A fresh dispatcher is built per call over a copy of ops_, so every replace made before
        // this call is seen, and replacements made later do not affect it.
        Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
        AnswerLog log;
        // invoke_handler returns false for a name the dispatcher does not handle, so this also
        // checks that the name is known. It then waits for one answer, which may come from another
        // thread for task and ordered commands.
        EXPECT_TRUE(dispatcher.invoke_handler(make_call(name, std::move(payload), &app_, log.responder(), window)))
            << name;
        EXPECT_TRUE(log.wait_for(1)) << name << " was not answered";
        // With no answer, an empty Answer is returned so the test goes on and fails on its own
        // comparison instead of indexing an empty vector.
        auto all = log.all();
        return all.empty() ? Answer{} : all[0].answer;
    }
    // Convenience overload for payloads written as JSON text; parse throws on bad text.
    Answer call(const std::string& name, const char* payload) { return call(name, Payload(parse(payload))); }

    // Locked because task and ordered operations call this from pool or lane threads while the
    // test thread reads the list.
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so the caller can compare entries without holding the
    // mutex while other threads record.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    testing::TempDir dir_{"varn-dispatch"};
    HeadlessApp app_;
    OperationTable ops_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(DispatcherTest, OnlyTheExactNamesAreHandled) {
    Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
    const auto names = dispatcher.command_names();
    // The table's names, each once, and exactly the pinned ones.
    EXPECT_EQ(names.size(), config::testing::kPageCommands.size());
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()),
              std::set<std::string_view>(config::testing::kPageCommands.begin(), config::testing::kPageCommands.end()));
    // Where each runs is its row's: the dispatcher runs it there.
    std::set<std::string_view> tasks;
    // ops_.find(name) is dereferenced without a check, which relies on every name the dispatcher
    // lists having a row in ops_.
    for (auto name : names) {
        EXPECT_TRUE(dispatcher.handles(name)) << name;
        if (ops_.find(name)->runs == Runs::task) tasks.insert(name);
    }
    // The capture start takes the capture inline, in the order of the
    // page's calls, and waits for the screen on a worker of its own.
    EXPECT_EQ(tasks, (std::set<std::string_view>{"get_capture_layout", "list_directory", "choose_application",
                                                 "agent_execute_tool", "miniapp_execute_tool", "cloud_request",
                                                 "cloud_multipart", "browser_login", "wms_connection"}));
    // The commands that touch the disk run off the caller, in order, on a
    // lane per kind: the task map's and the guarded files'.
    std::map<std::string_view, std::string_view> lanes;
    // The if-initializer keeps row scoped to one name; only rows that run ordered get a lane
    // entry, so inline and task commands are absent from the map.
    for (auto name : names)
        if (const CommandRow* row = ops_.find(name); row->runs == Runs::ordered) lanes[name] = row->lane;
    EXPECT_EQ(lanes, (std::map<std::string_view, std::string_view>{
                         {"agent_task_begin", "tasks"},
                         {"agent_task_end", "tasks"},
                         {"agent_task_snapshot", "tasks"},
                         {"agent_approval_decide", "tasks"},
                         {"read_text_file", "files"},
                         {"write_text_file", "files"},
                     }));

    AnswerLog log;
    // Each near name differs from a real one by a space, letter case, a missing or extra
    // character, emptiness, a plugin-style key or a trailing newline, so the test requires exact
    // byte-for-byte matching with no trimming or case folding.
    for (const char* near : {"show_main ", " show_main", "Show_main", "SHOW_MAIN", "show_mai", "show_main_",
                             "list_grantss", "", "plugin:window|title", "read_text_file\n"}) {
        EXPECT_FALSE(dispatcher.handles(near)) << '"' << near << '"';
        // Unhandled names return false and must not answer; the shared log's count stays zero,
        // which is checked after the loop.
        EXPECT_FALSE(dispatcher.invoke_handler(make_call(near, json::Value::object(), &app_, log.responder())));
    }
    // The explicit length 10 keeps the embedded NUL in the name; built from a plain const char*
    // the string would stop at the NUL and become the valid name show_main.
    EXPECT_FALSE(dispatcher.invoke_handler(
        make_call(std::string("show_main\0", 10), json::Value::object(), &app_, log.responder())));
    // A name that is not handled is left unanswered for the caller to answer.
    EXPECT_EQ(log.count(), 0u);
}

// With an empty arguments object every command answers exactly once: the
// first required argument's missing-key text, or, for commands that read no
// payload key, the missing operation's text.
TEST_F(DispatcherTest, EveryCommandAnswersOnceWithEmptyArguments) {
    // Maps each command to its first required payload key. Commands missing from this map read no
    // payload key, so an empty object gets past their readers and reaches the table's operation,
    // which answers the not-available text.
    const std::map<std::string, std::string> first_key = {
        {"open_external", "url"},
        {"preview_screenshot", "dataUrl"},
        {"copy_image_to_clipboard", "dataUrl"},
        {"complete_capture", "dataUrl"},
        {"revoke_folder", "path"},
        {"list_directory", "path"},
        {"read_text_file", "path"},
        {"write_text_file", "path"},
        {"open_local_file", "path"},
        {"list_app_grants", "owner"},
        {"choose_application", "owner"},
        {"revoke_application", "owner"},
        {"agent_task_begin", "id"},
        {"agent_task_end", "id"},
        {"agent_task_snapshot", "owner"},
        {"agent_approval_decide", "taskId"},
        {"agent_execute_tool", "request"},
        {"miniapp_execute_tool", "request"},
        {"cloud_request", "request"},
        {"cloud_multipart", "request"},
        {"wms_connection", "owner"},
    };
    // Iterates once over a copy of ops_, so the dispatcher is built from that copy and not from
    // the fixture member.
    for (const OperationTable& ops : {ops_}) {
        Dispatcher dispatcher(std::make_shared<const OperationTable>(ops));
        std::vector<std::unique_ptr<AnswerLog>> logs;
        // Every command is invoked before any answer is awaited, so task and ordered commands may
        // answer in any order. One log per command ties each answer to its name.
        for (auto name : dispatcher.command_names()) {
            logs.push_back(std::make_unique<AnswerLog>());
            ASSERT_TRUE(dispatcher.invoke_handler(
                make_call(std::string(name), json::Value::object(), &app_, logs.back()->responder())));
        }
        // Indexes logs by position, which relies on command_names returning the names in the same
        // order on each call.
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const std::string name(dispatcher.command_names()[i]);
            SCOPED_TRACE(name);
            ASSERT_TRUE(logs[i]->wait_for(1));
            auto all = logs[i]->all();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_FALSE(all[0].answer.ok);
            auto key = first_key.find(name);
            // For example, write_text_file expects "invalid args `path` for command
            // `write_text_file`: command write_text_file missing required key path", while a name
            // missing from the map expects kNotAvailable.
            std::string expected = key == first_key.end()
                                       ? std::string(kNotAvailable)
                                       : "invalid args `" + key->second + "` for command `" + name + "`: command " +
                                             name + " missing required key " + key->second;
            EXPECT_EQ(all[0].answer.json, failure_json(expected));
        }
    }
}

TEST_F(DispatcherTest, ArgumentsAreReadInOrderAndPassedToTheOperation) {
    // Each replacement takes its row's arguments in the row's reading order, then context
    // parameters such as App& or AppState&; the text each one records is compared with the
    // recorded column of the cases below.
    ops_.replace("show_main", [this](App&) {
        record("show_main");
        return kOk;
    });
    ops_.replace("list_grants", [this](AppState&) -> Result<FolderList> {
        record("list_grants");
        return FolderList{"/g"};
    });
    ops_.replace("revoke_folder", [this](std::string p, App&, AppState&) {
        record("revoke_folder " + p);
        return kOk;
    });
    ops_.replace("list_directory", [this](std::string p, AppState&) -> Result<JsonText> {
        record("list_directory " + p);
        return JsonText{R"([{"name":"a","path":"/d/a","is_dir":false,"size":1}])"};
    });
    ops_.replace("write_text_file", [this](std::string p, std::string c, AppState&) {
        record("write " + p + " " + c);
        return kOk;
    });
    ops_.replace("agent_task_end", [this](std::string id, std::string owner, std::string status,
                                          std::optional<json::Value> result, App&, AppState&) {
        record("end " + id + " " + owner + " " + status + " " + (result ? json::dump(*result) : "none"));
        return kOk;
    });
    ops_.replace("agent_approval_decide",
                 [this](std::string t, std::string c, std::string o, bool allow, App&, AppState&) {
                     record("decide " + t + " " + c + " " + o + " " + (allow ? "allow" : "deny"));
                     return kOk;
                 });
    ops_.replace("wms_connection",
                 [this](std::string owner, std::string op, std::optional<std::string> code,
                        WindowLabel w) -> Result<json::Value> {
                     record("wms " + owner + " " + op + " " + code.value_or("none") + " " + w);
                     return json::Value{{"status", "ok"}, {"connected", true}, {"software", nullptr}};
                 });
    ops_.replace("miniapp_execute_tool",
                 [this](agent_runtime::ToolCall c, std::string owner, std::vector<std::string> f,
                        std::vector<std::string> a, WindowLabel w, App&) -> Result<JsonText> {
                     record("miniapp " + c.callId + " " + owner + " " + json::dump(json::Value(f)) +
                            json::dump(json::Value(a)) + " " + w);
                     return JsonText{R"({"taskId":"t","callId":"c"})"};
                 });

    ops_.replace("choose_application", [this](std::string owner, WindowLabel w, App&) -> Result<json::Value> {
        record("choose_application " + owner + " " + w);
        // A null success value is answered as JSON null with ok set, like a void success.
        return json::Value(nullptr);  // the user cancelled the picker
    });

    // One row per call: payload nullptr sends a raw-bytes payload, answer is the success JSON or
    // the unwrapped failure text, and recorded is nullptr when the operation must not run.
    struct Case {
        const char* command;
        const char* payload;  // nullptr: raw bytes
        bool ok;
        std::string answer;    // success JSON, or the failure message
        const char* recorded;  // what the operation saw; nullptr: not called
        const char* window = "main";
    };
    // Keys are read in the row's order and the first failure wins: {"content":5} is refused for
    // the missing path before content's type is checked. Extra keys are ignored, a JSON null
    // result is read as absent, and result and answer objects come back with sorted keys
    // ({"z":1,"a":"x"} becomes {"a":"x","z":1}). A string "true" is not a boolean, an integer code
    // is not a string, and the folder order ["/b","/a"] is kept. The zorlet-window case succeeds,
    // so the dispatcher applies no window check itself.
    const Case cases[] = {
        {"show_main", nullptr, true, "null", "show_main"},
        {"show_main", "{}", true, "null", "show_main"},
        {"list_grants", nullptr, true, R"(["/g"])", "list_grants"},
        {"revoke_folder", nullptr, false,
         "invalid args `path` for command `revoke_folder`: command revoke_folder expected a value for key path but "
         "the IPC call used a bytes payload",
         nullptr},
        {"list_directory", "{}", false,
         "invalid args `path` for command `list_directory`: command list_directory missing required key path", nullptr},
        {"list_directory", R"({"path":"/d"})", true, R"([{"name":"a","path":"/d/a","is_dir":false,"size":1}])",
         "list_directory /d"},
        {"write_text_file", "{}", false,
         "invalid args `path` for command `write_text_file`: command write_text_file missing required key path",
         nullptr},
        {"write_text_file", R"({"content":5})", false,
         "invalid args `path` for command `write_text_file`: command write_text_file missing required key path",
         nullptr},
        {"write_text_file", R"({"path":"/a"})", false,
         "invalid args `content` for command `write_text_file`: command write_text_file missing required key content",
         nullptr},
        {"write_text_file", R"({"path":"/a","content":"x","extra":[1]})", true, "null", "write /a x"},
        {"agent_approval_decide", R"({"callId":"c","owner":"u","allow":"true"})", false,
         "invalid args `taskId` for command `agent_approval_decide`: command agent_approval_decide missing required "
         "key taskId",
         nullptr},
        {"agent_approval_decide", R"({"taskId":"t","callId":"c","owner":"u","allow":"true"})", false,
         "invalid args `allow` for command `agent_approval_decide`: invalid type: string \"true\", expected a boolean",
         nullptr},
        {"agent_approval_decide", R"({"taskId":"t","callId":"c","owner":"u","allow":true})", true, "null",
         "decide t c u allow", "zorlet"},
        {"agent_task_end", R"({"id":"t","owner":"u","status":"completed"})", true, "null", "end t u completed none"},
        {"agent_task_end", R"({"id":"t","owner":"u","status":"failed","result":null})", true, "null",
         "end t u failed none"},
        {"agent_task_end", R"({"id":"t","owner":"u","status":"failed","result":{"z":1,"a":"x"}})", true, "null",
         R"(end t u failed {"a":"x","z":1})"},
        {"wms_connection", R"({"owner":"u","operation":"status"})", true,
         R"({"connected":true,"software":null,"status":"ok"})", "wms u status none main"},
        {"wms_connection", R"({"owner":"u","operation":"connect","code":"12345678"})", true,
         R"({"connected":true,"software":null,"status":"ok"})", "wms u connect 12345678 main"},
        {"wms_connection", R"({"owner":"u","operation":"connect","code":12345678})", false,
         "invalid args `code` for command `wms_connection`: invalid type: integer `12345678`, expected a string",
         nullptr},
        {"choose_application", R"({"owner":"u"})", true, "null", "choose_application u main"},
        {"miniapp_execute_tool",
         R"({"request":{"taskId":"t","callId":"c","name":"fs.read","input":{}},"owner":"u","folders":["/a",3],"applications":[]})",
         false,
         "invalid args `folders` for command `miniapp_execute_tool`: invalid type: integer `3`, expected a string",
         nullptr},
        {"miniapp_execute_tool",
         R"({"request":{"taskId":"t","callId":"c","name":"fs.read","input":{}},"owner":"u","folders":["/b","/a"],"applications":["x"]})",
         true, R"({"taskId":"t","callId":"c"})", R"(miniapp c u ["/b","/a"]["x"] main)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + (c.payload ? c.payload : "<bytes>"));
        // The count before the call lets each case check only the entry its own operation added.
        const std::size_t before = calls().size();
        // The raw-bytes payload passes show_main and list_grants, which read no key, but makes
        // revoke_folder fail on its first key.
        Payload payload = c.payload ? Payload(parse(c.payload)) : Payload(RawBytes{"bytes"});
        Answer a = call(c.command, std::move(payload), c.window);
        EXPECT_EQ(a.ok, c.ok);
        // Failures are compared in the failure_json wrapping, and successes as the raw JSON text.
        EXPECT_EQ(a.json, c.ok ? c.answer : failure_json(c.answer));
        auto seen = calls();
        if (c.recorded == nullptr) {
            // An unchanged count proves that argument reading fails before the operation is
            // called.
            EXPECT_EQ(seen.size(), before) << "the operation ran although an argument was refused";
        } else {
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back(), c.recorded);
        }
    }
}

TEST_F(DispatcherTest, OperationFailuresAndExceptionsAreAnsweredOnce) {
    // Covers three paths: an error result with its own message, a std::runtime_error, and a thrown
    // value that is not a std::exception.
    ops_.replace("read_text_file", [](std::string path, AppState&) -> Result<std::string> {
        if (path == "big") return std::unexpected(std::string("为了安全，桌面端单个文本文件读取暂限 5MB。"));
        if (path == "throw") throw std::runtime_error("disk vanished");
        // A thrown int carries no message, so the dispatcher answers with kUnknownFailure.
        if (path == "throw-int") throw 42;
        return std::string("内容\n");
    });
    // cloud_request runs as a task, so its exception is caught on a pool thread and must still
    // produce exactly one failure answer.
    ops_.replace("cloud_request", [](cloud::CloudRequest request, Client) -> Result<JsonText> {
        if (request.path == "/throw") throw std::runtime_error("socket exploded");
        return JsonText{R"({"status":200,"headers":{},"bodyBase64":""})"};
    });
    // A string result is answered as a JSON string, with the newline escaped as \n.
    EXPECT_EQ(call("read_text_file", R"({"path":"ok"})").json, R"("内容\n")");
    EXPECT_EQ(call("read_text_file", R"({"path":"big"})").json,
              failure_json("为了安全，桌面端单个文本文件读取暂限 5MB。"));
    Answer thrown = call("read_text_file", R"({"path":"throw"})");
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.json, failure_json("disk vanished"));
    EXPECT_EQ(call("read_text_file", R"({"path":"throw-int"})").json, failure_json(std::string(kUnknownFailure)));
    Answer task_thrown = call("cloud_request", R"({"request":{"method":"GET","path":"/throw"}})");
    EXPECT_EQ(task_thrown.json, failure_json("socket exploded"));
    Answer task_ok = call("cloud_request", R"({"request":{"method":"GET","path":"/x"}})");
    EXPECT_TRUE(task_ok.ok);
    EXPECT_EQ(task_ok.json, R"({"status":200,"headers":{},"bodyBase64":""})");
}

TEST_F(DispatcherTest, RequestRecordReaderRefusesBeforeTheOperation) {
    std::atomic<int> ran{0};
    // Counts runs so the test can show the request record was refused before the operation was
    // called.
    ops_.replace("cloud_multipart", [&](json::Value, Client) -> Result<JsonText> {
        ran++;
        return JsonText{"{}"};
    });
    // The one item lacks name, so the request reader refuses it and reports the missing field
    // under the request argument.
    EXPECT_EQ(call("cloud_multipart", R"({"request":{"method":"POST","path":"/x","items":[{}]}})").json,
              failure_json("invalid args `request` for command `cloud_multipart`: missing field `name`"));
    EXPECT_EQ(ran.load(), 0);
    // An empty items array is accepted, so the operation runs exactly once.
    EXPECT_TRUE(call("cloud_multipart", R"({"request":{"method":"POST","path":"/x","items":[]}})").ok);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(DispatcherTest, ChooseFolderAnswersThroughItsCallbackOnce) {
    std::string mode;
    // choose_folder's operation answers through the done callback instead of a return value, and
    // the dispatcher must turn every way it ends into exactly one answer.
    ops_.replace("choose_folder",
                 [&](App& app, AppState&, std::function<void(Result<std::optional<std::string>>)> done) {
                     if (mode == "cancel") {
                         // The headless app's dialog is expected to report no pick, and an empty
                         // optional is answered as null.
                         app.dialogs().choose_folder("", "", [done](std::optional<std::string> picked) {
                             EXPECT_FALSE(picked.has_value());
                             done(std::optional<std::string>{});
                         });
                     } else if (mode == "twice") {
                         done(std::optional<std::string>("/a"));
                         // A second done call after the first must be dropped; the answer stays
                         // "/a".
                         done(std::unexpected(std::string("late")));
                     } else if (mode == "answer-then-throw") {
                         done(std::optional<std::string>("/b"));
                         // A throw after done has answered must not add a second, failing answer.
                         throw std::runtime_error("after the answer");
                     } else {
                         // A throw before any done call is answered as a failure carrying the
                         // exception's message.
                         throw std::runtime_error("picker failed");
                     }
                 });
    mode = "cancel";
    EXPECT_EQ(call("choose_folder", "{}").json, "null");
    for (const char* m : {"twice", "answer-then-throw", "throw"}) {
        mode = m;
        Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
        AnswerLog log;
        ASSERT_TRUE(
            dispatcher.invoke_handler(make_call("choose_folder", json::Value::object(), &app_, log.responder())));
        // log.all() is read right after invoke_handler without waiting, so the test requires these
        // modes to have answered before invoke_handler returns.
        auto all = log.all();
        ASSERT_EQ(all.size(), 1u) << m;
        const std::string expected = mode == "twice"               ? R"("/a")"
                                     : mode == "answer-then-throw" ? R"("/b")"
                                                                   : failure_json("picker failed");
        EXPECT_EQ(all[0].answer.json, expected) << m;
    }
}

// Inline commands run on the caller's thread and have answered when the
// dispatcher returns; task commands answer later from the pool, run
// concurrently with each other, and do not hold up inline commands.
TEST_F(DispatcherTest, TasksRunOnThePoolInlineCommandsOnTheCaller) {
    std::mutex m;
    std::condition_variable cv;
    int cloud_running = 0;
    bool release = false;
    std::atomic<bool> both_seen{false};
    // Each cloud_request counts itself and waits up to 20 s for a second one. both_seen becomes
    // true only if two ran at the same time, which shows the pool runs tasks concurrently. Both
    // then wait for release, so the pool stays busy while the inline calls run.
    ops_.replace("cloud_request", [&](cloud::CloudRequest, Client) -> Result<JsonText> {
        std::unique_lock lock(m);
        ++cloud_running;
        cv.notify_all();
        // Two calls made at once must overlap: each waits for the other.
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return cloud_running >= 2; })) both_seen = true;
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return JsonText{"{}"};
    });
    std::vector<std::thread::id> inline_threads;
    // inline_threads is not locked because the test requires inline calls to run on the test
    // thread.
    ops_.replace("list_app_grants", [&](std::string owner, WindowLabel, App&) -> Result<json::Value> {
        inline_threads.push_back(std::this_thread::get_id());
        return json::Value(owner);
    });
    Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
    AnswerLog tasks;
    ASSERT_TRUE(dispatcher.invoke_handler(
        make_call("cloud_request", parse(R"({"request":{"method":"GET","path":"/x"}})"), &app_, tasks.responder())));
    ASSERT_TRUE(dispatcher.invoke_handler(
        make_call("cloud_request", parse(R"({"request":{"method":"GET","path":"/x"}})"), &app_, tasks.responder())));
    {
        std::unique_lock lock(m);
        // Waits until both tasks are inside the operation, so the inline calls below are made
        // while the tasks are still running.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return cloud_running == 2; }));
    }
    // Both tasks are still running; inline calls go through one after another.
    AnswerLog inline_log;
    for (const char* path : {"/1", "/2", "/3"}) {
        ASSERT_TRUE(dispatcher.invoke_handler(
            make_call("list_app_grants", json::Value{{"owner", path}}, &app_, inline_log.responder())));
        // After each call, the answer count must already match the number of operation runs, which
        // shows the answer arrived before invoke_handler returned.
        EXPECT_EQ(inline_log.count(), inline_threads.size()) << "answered before the dispatcher returned";
    }
    auto inline_answers = inline_log.all();
    ASSERT_EQ(inline_answers.size(), 3u);
    EXPECT_EQ(inline_answers[0].answer.json, R"("/1")");
    EXPECT_EQ(inline_answers[2].answer.json, R"("/3")");
    // Every inline answer is delivered on the caller's thread.
    for (const auto& d : inline_answers) EXPECT_EQ(d.thread, std::this_thread::get_id());
    // The tasks are still blocked on release, so neither has answered yet.
    EXPECT_EQ(tasks.count(), 0u);
    {
        // release is set under the mutex before notifying, so a task between its predicate check
        // and its wait cannot miss the wake-up.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(tasks.wait_for(2));
    // Read after both answers arrive, so a false value means the two tasks never overlapped and
    // each timed out waiting for the other.
    EXPECT_TRUE(both_seen.load());
    for (const auto& d : tasks.all()) EXPECT_NE(d.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, OrderedCommandsRunOneAfterAnotherOffTheCallerLanesApart) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::pair<std::string, std::thread::id>> ran;
    // Records what ran and on which thread, and wakes any waiter on the shared condition variable.
    const auto note = [&](std::string what) {
        std::lock_guard lock(m);
        ran.emplace_back(std::move(what), std::this_thread::get_id());
        cv.notify_all();
    };
    ops_.replace("read_text_file", [&](std::string path, AppState&) -> Result<std::string> {
        note(path);
        if (path == "/1") {
            // The first read holds its lane until the test lets it go.
            std::unique_lock lock(m);
            // After 20 s without release the read fails instead of holding the lane, so a broken
            // test ends with a failure rather than hanging.
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; }))
                return std::unexpected(std::string("never released"));
        }
        return path;
    });
    ops_.replace("write_text_file", [&](std::string path, std::string, AppState&) -> Done {
        note("write " + path);
        return {};
    });
    ops_.replace("agent_task_snapshot", [&](std::string owner, App&, AppState&) -> Result<json::Value> {
        note("snapshot " + owner);
        return json::Value::array();
    });
    Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
    AnswerLog files;
    AnswerLog tasks;
    // Four file-lane calls are queued in order (read /1, read /2, a write, and a read with an
    // integer path), followed by one task-lane call.
    for (const char* path : {"/1", "/2"})
        ASSERT_TRUE(dispatcher.invoke_handler(
            make_call("read_text_file", json::Value{{"path", path}}, &app_, files.responder())));
    ASSERT_TRUE(dispatcher.invoke_handler(
        make_call("write_text_file", json::Value{{"path", "/w"}, {"content", "x"}}, &app_, files.responder())));
    // A refused argument is answered in its turn too.
    ASSERT_TRUE(
        dispatcher.invoke_handler(make_call("read_text_file", json::Value{{"path", 5}}, &app_, files.responder())));
    ASSERT_TRUE(dispatcher.invoke_handler(
        make_call("agent_task_snapshot", json::Value{{"owner", "o"}}, &app_, tasks.responder())));
    // The task lane runs while the file lane is held; nothing of the file
    // lane answered before the dispatcher returned.
    ASSERT_TRUE(tasks.wait_for(1)) << "the task lane waited for the file lane";
    // The held first read blocks the whole file lane, so none of the four file calls, not even the
    // refused one, has answered yet.
    EXPECT_EQ(files.count(), 0u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Waits for all four file-lane answers after the held read is released.
    ASSERT_TRUE(files.wait_for(4)) << "the file lane's four calls were not all answered";
    const auto answers = files.all();
    EXPECT_EQ(answers[0].answer.json, R"("/1")");
    EXPECT_EQ(answers[1].answer.json, R"("/2")");
    EXPECT_EQ(answers[2].answer.json, "null");
    // The refused read comes fourth, after the write, which shows argument reading for ordered
    // commands happens in its lane turn and not when invoke_handler is called.
    EXPECT_EQ(
        answers[3].answer.json,
        failure_json("invalid args `path` for command `read_text_file`: invalid type: integer `5`, expected a string"));
    // Every file-lane answer comes from one thread that is not the caller's.
    for (const auto& d : answers) {
        EXPECT_NE(d.thread, std::this_thread::get_id());
        EXPECT_EQ(d.thread, answers[0].thread);
    }
    std::lock_guard lock(m);
    std::vector<std::string> order;
    for (const auto& [what, thread] : ran)
        if (!what.starts_with("snapshot")) order.push_back(what);
    EXPECT_EQ(order, (std::vector<std::string>{"/1", "/2", "write /w"}));
    // The task lane runs on a different thread from the file lane.
    EXPECT_NE(tasks.all()[0].thread, answers[0].thread);
}

TEST_F(DispatcherTest, TaskArgumentFailureIsAnsweredFromTheTask) {
    Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
    AnswerLog log;
    // A null code is read as an absent optional and the extra key x is ignored, so this call gets
    // past its readers and the table's operation answers not available.
    ASSERT_TRUE(dispatcher.invoke_handler(make_call(
        "wms_connection", parse(R"({"owner":"u","operation":"connect","code":null,"x":1})"), &app_, log.responder())));
    // The request is read first and lacks callId, so the bad owner value 5 is never reported.
    ASSERT_TRUE(dispatcher.invoke_handler(
        make_call("agent_execute_tool", parse(R"({"request":{"taskId":"t"},"owner":5})"), &app_, log.responder())));
    ASSERT_TRUE(log.wait_for(2));
    // A set is used because the two tasks may answer in either order.
    std::set<std::string> answers;
    for (const auto& d : log.all()) {
        EXPECT_NE(d.thread, std::this_thread::get_id());
        answers.insert(d.answer.json);
    }
    EXPECT_EQ(answers,
              (std::set<std::string>{
                  failure_json(std::string(kNotAvailable)),
                  failure_json("invalid args `request` for command `agent_execute_tool`: missing field `callId`"),
              }));
}

// A row that a build has no operation for keeps its name and readers there:
// a call is refused for its arguments as anywhere, and otherwise answered
// "not available"; its operation can still be put in later, by its type.
TEST_F(DispatcherTest, RowWithoutItsOperationReadsItsArgumentsFirst) {
    using enum Runs;
    // A two-row table: echo has its operation, and absent has readers but no operation, built with
    // not_built for the same result type.
    ops_ = OperationTable({
        command("echo", inline_call, arg::text{"text"},
                built<Result<std::string>>([](std::string text) -> Result<std::string> { return text; })),
        command("absent", inline_call, arg::text{"text"}, not_built<Result<std::string>>),
    });
    struct Case {
        const char* name;
        const char* payload;
        std::string answer;
    } cases[] = {
        {"echo", R"({"text":"a"})", "\"a\""},
        {"absent", R"({"text":"a"})", failure_json(std::string(kNotAvailable))},
        {"absent", R"({})",
         failure_json("invalid args `text` for command `absent`: command absent missing required key text")},
    };
    // absent with its key is answered not available, and absent without its key is refused for the
    // argument first, as any built row would be.
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.payload).json, c.answer) << c.name << " " << c.payload;
    // The operation's type, Result<std::string> from a std::string, matches absent's row, so
    // replace fills the empty slot and the next call runs it.
    ops_.replace("absent", [](std::string text) -> Result<std::string> { return text + "!"; });
    EXPECT_EQ(call("absent", R"({"text":"a"})").json, "\"a!\"");
}

TEST_F(DispatcherTest, CallWithoutApplicationHandleIsStillAnswered) {
    Dispatcher dispatcher(std::make_shared<const OperationTable>(ops_));
    AnswerLog log;
    // browser_login is a task command and list_grants is inline; both are made with a null
    // application handle.
    ASSERT_TRUE(dispatcher.invoke_handler(make_call("browser_login", json::Value::object(), nullptr, log.responder())));
    ASSERT_TRUE(dispatcher.invoke_handler(make_call("list_grants", json::Value::object(), nullptr, log.responder())));
    // The count is checked without waiting, so a call without an application handle is answered
    // before invoke_handler returns, even for a task command.
    ASSERT_EQ(log.count(), 2u);
    for (const auto& d : log.all())
        EXPECT_EQ(d.answer.json, failure_json("command call without an application handle"));
}

}  // namespace
}  // namespace varn
