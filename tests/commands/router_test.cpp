// The access check, framework operations and unknown names in front of the
// dispatcher.
#include "app/wiring.hpp"
#include "commands/router.hpp"
#include "core/call_fixture.hpp"
#include "core/headless_app.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace varn {
namespace {

using testing::AnswerLog;
using testing::failure_json;
using testing::make_call;

// Holds a headless app over a temporary directory, the page table with unavailable operations, and
// a shared answer log. list_grants is replaced to count its runs and answer an empty list, which
// shows as "[]".
struct RouterTest : ::testing::Test {
    RouterTest() : app(dir.path(), 2) {
        ops.replace("list_grants", [this](AppState&) -> Result<FolderList> {
            ++ran;
            return FolderList{};
        });
    }

    // Routes every call, then waits for as many answers as there were calls. Moving the elements
    // out leaves calls' size unchanged, so calls.size() is still the number routed. Answers are
    // returned in log order.
    std::vector<Answer> route(const Router& router, std::vector<CommandCall> calls) {
        for (auto& c : calls) router.route(std::move(c));
        EXPECT_TRUE(log.wait_for(calls.size()));
        std::vector<Answer> out;
        for (auto& d : log.all()) out.push_back(d.answer);
        return out;
    }
    // Builds a call with an empty object payload, answering into the fixture log, from the main
    // window with context "local" unless told otherwise.
    CommandCall make(std::string name, std::string window = "main", std::string context = "local") {
        return make_call(std::move(name), json::Value::object(), &app, log.responder(), std::move(window),
                         std::move(context));
    }

    testing::TempDir dir{"varn-router"};
    HeadlessApp app;
    OperationTable ops = page_commands(Wiring{}).unavailable();
    int ran = 0;
    AnswerLog log;
};

TEST_F(RouterTest, RefusedCallIsAnsweredBeforeAnythingRuns) {
    std::vector<std::string> asked;
    // The check receives the command key, window label and context. nullopt admits the call, and a
    // string refuses it with that text as the answer.
    AccessCheck only_main = [&](std::string_view key, std::string_view window,
                                std::string_view context) -> std::optional<std::string> {
        asked.push_back(std::string(key) + "|" + std::string(window) + "|" + std::string(context));
        if (window == "main") return std::nullopt;
        return "Command " + std::string(key) + " not allowed by ACL";
    };
    Router router(std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(ops)), only_main);
    auto answers = route(router, [&] {
        std::vector<CommandCall> v;
        // The zorlet window is refused by this check; the main window is admitted.
        v.push_back(make("list_grants", "zorlet", "https://127.0.0.1:18443/zorlet/index.html"));
        v.push_back(make("list_grants", "main", "local"));
        return v;
    }());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].json, failure_json("Command list_grants not allowed by ACL"));
    EXPECT_EQ(answers[1].json, "[]");
    // Only the admitted call reached list_grants' operation.
    EXPECT_EQ(ran, 1);
    // The check was asked once per call, in routing order, with the exact window and context each
    // call carried.
    EXPECT_EQ(asked, (std::vector<std::string>{"list_grants|zorlet|https://127.0.0.1:18443/zorlet/index.html",
                                               "list_grants|main|local"}));
}

TEST_F(RouterTest, PluginKeysAreRowsLikeEveryOtherCommand) {
    std::vector<std::string> plugin_calls;
    AccessCheck admit_all = [](std::string_view, std::string_view, std::string_view) -> std::optional<std::string> {
        return std::nullopt;
    };
    // The page rows are copied and a plugin-style key is added as an ordinary inline row that
    // reads the window label.
    std::vector<CommandRow> rows(ops.rows().begin(), ops.rows().end());
    rows.push_back(command("plugin:window|title", Runs::inline_call, arg::window, [&](WindowLabel window) {
        plugin_calls.push_back("plugin:window|title from " + window);
        return Result<std::string>("VOZE Rizuzav");
    }));
    Router router(std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(std::move(rows))),
                  admit_all);
    auto answers = route(router, [&] {
        std::vector<CommandCall> v;
        v.push_back(make("plugin:window|title"));
        // plugin:window|nope, "list_grants " with its trailing space, and plugin_list_grants have
        // no row, so each is answered not found with its exact text. The trailing space shows up
        // as a double space in the message.
        v.push_back(make("plugin:window|nope"));
        v.push_back(make("list_grants "));
        v.push_back(make("plugin_list_grants"));
        v.push_back(make("list_grants"));
        return v;
    }());
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].json, R"("VOZE Rizuzav")");
    EXPECT_EQ(answers[1].json, failure_json("Command plugin:window|nope not found"));
    EXPECT_EQ(answers[2].json, failure_json("Command list_grants  not found"));
    EXPECT_EQ(answers[3].json, failure_json("Command plugin_list_grants not found"));
    EXPECT_EQ(answers[4].json, "[]");
    // Only the one call to the added row ran it, from the default main window.
    EXPECT_EQ(plugin_calls, (std::vector<std::string>{"plugin:window|title from main"}));

    // Without their rows (the windowless driver's table) every framework
    // operation is not found.
    Router bare(std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(ops)), admit_all);
    AnswerLog one;
    bare.route(make_call("plugin:event|emit", json::Value::object(), &app, one.responder()));
    // The count is checked right after route without waiting, so a not-found answer is given
    // before route returns.
    ASSERT_EQ(one.count(), 1u);
    EXPECT_EQ(one.all()[0].answer.json, failure_json("Command plugin:event|emit not found"));
}

// The web view hands a page's call over without the application handle: the
// program's router carries it, and a call that names its own keeps that one.
TEST_F(RouterTest, TheProgramsRouterGivesCallsItsApplicationHandle) {
    std::vector<App*> seen;
    std::vector<CommandRow> rows(ops.rows().begin(), ops.rows().end());
    rows.push_back(command("which_app", Runs::inline_call, arg::app, [&](App& a) {
        seen.push_back(&a);
        return Result<std::string>("ok");
    }));
    AccessCheck admit_all = [](std::string_view, std::string_view, std::string_view) -> std::optional<std::string> {
        return std::nullopt;
    };
    auto dispatcher = std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(std::move(rows)));
    HeadlessApp other(dir.path() / "other", 1);
    // Built with another app, the router supplies that app to calls that carry no handle of their
    // own.
    Router router(dispatcher, other, admit_all);
    auto answers = route(router, [&] {
        std::vector<CommandCall> v;
        v.push_back(make_call("which_app", json::Value::object(), nullptr, log.responder()));
        v.push_back(make("which_app"));
        return v;
    }());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].json, R"("ok")");
    EXPECT_EQ(answers[1].json, R"("ok")");
    // The first call carried a null handle and got other; the second kept the fixture's app.
    EXPECT_EQ(seen, (std::vector<App*>{&other, &app}));
}

TEST_F(RouterTest, ThrowingAccessCheckStillAnswers) {
    AccessCheck broken = [](std::string_view, std::string_view, std::string_view) -> std::optional<std::string> {
        throw std::runtime_error("table missing");
    };
    Router router(std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(ops)), broken);
    auto answers = route(router, [&] {
        std::vector<CommandCall> v;
        v.push_back(make("list_grants"));
        return v;
    }());
    ASSERT_EQ(answers.size(), 1u);
    // The check's exception message becomes the answer, and list_grants never runs.
    EXPECT_EQ(answers[0].json, failure_json("table missing"));
    EXPECT_EQ(ran, 0);
}

// The agent's task and tool commands hold no window test of their own: the
// built-in table keeps them to the main window, and a call from another
// window never reaches its row. (The mini-app tool command keeps its own
// test, see the mini-app tests.)
TEST_F(RouterTest, BuiltInTableKeepsTheAgentCommandsToTheMainWindow) {
    const std::vector<std::string> names = {"agent_device_info",   "agent_task_begin",      "agent_task_end",
                                            "agent_task_snapshot", "agent_approval_decide", "agent_execute_tool",
                                            "miniapp_execute_tool"};
    // Built without a check, the router uses the built-in table.
    Router router(std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(ops)));
    auto answers = route(router, [&] {
        std::vector<CommandCall> v;
        // Each agent command is sent from the zorlet window and then from the capture window, with
        // no arguments.
        for (const auto& name : names) v.push_back(make(name, "zorlet", "https://127.0.0.1:18443/zorlet/index.html"));
        for (const auto& name : names) v.push_back(make(name, "capture", "local"));
        return v;
    }());
    // Refused before any argument is read: a call that reached its row would
    // be answered for its missing arguments instead.
    ASSERT_EQ(answers.size(), 2 * names.size());
    // Names were pushed twice in the same order, so i modulo the name count maps each answer back
    // to its command.
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].json, failure_json("Command " + names[i % names.size()] + " not allowed by ACL"));
}

// With the built-in table, a name the dispatcher does not know never reaches
// it: the table refuses it first, naming the exact text that was sent.
TEST_F(RouterTest, BuiltInTableRefusesNearNames) {
    Router router(std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(ops)));
    auto answers = route(router, [&] {
        std::vector<CommandCall> v;
        // A trailing space, a capital letter and a missing letter must not match list_grants, and
        // the refusal repeats the sent text exactly.
        v.push_back(make("list_grants ", "main"));
        v.push_back(make("List_grants", "main"));
        v.push_back(make("list_grant", "main"));
        // The zorlet window is refused even for a command the main window may call.
        v.push_back(make("list_grants", "zorlet", "https://127.0.0.1:18443/app"));
        // The main window is admitted with an https context that has a query and a fragment, so
        // only this call reaches the operation, as ran == 1 confirms.
        v.push_back(make("list_grants", "main", "https://127.0.0.1:18443/app?x=1#y"));
        return v;
    }());
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].json, failure_json("Command list_grants  not allowed by ACL"));
    EXPECT_EQ(answers[1].json, failure_json("Command List_grants not allowed by ACL"));
    EXPECT_EQ(answers[2].json, failure_json("Command list_grant not allowed by ACL"));
    EXPECT_EQ(answers[3].json, failure_json("Command list_grants not allowed by ACL"));
    EXPECT_EQ(answers[4].json, "[]");
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace varn
