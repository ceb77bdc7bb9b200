// The web-view framework on its own, in this process under the test X
// server: a built-in page on our scheme calls through the page interface,
// and what arrives natively (label, context, payload) and what the page gets
// back (values, failures, answers from other threads, events) is checked.
#include "platform/linux/webkit/web_shell.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace varn::platform {
namespace {

// The page runs its checks and reports each result through the 'report'
// command; 'done' ends the run.
const char* kPage = R"(<!doctype html><meta charset=utf-8><body><script>
(async function () {
  const S = window.__WEBSHELL__;
  const report = (name, value) => S.invoke('report', {name, value});
  try {
    await report('echo', await S.invoke('echo', {text: '你好', n: 1, nested: {a: [1, 2]}}));
    try { await S.invoke('fail', {}); } catch (e) { await report('fail', e); }
    await report('threaded', await S.invoke('threaded', {}));
    await report('bytes', await S.invoke('bytes', new Uint8Array([0, 1, 254, 255])));
    const got = [];
    const un = await S.listen('ping', e => got.push(e));
    await S.invoke('emit', {});
    await new Promise(r => setTimeout(r, 50));
    await un();
    await S.invoke('emit', {});
    await new Promise(r => setTimeout(r, 50));
    await report('events', got);
    await report('frozen', Object.isFrozen(S) && delete window.__WEBSHELL__ === false);
    try {
      await S.invoke('echo', {text: 'x'.repeat(@LIMIT@)});
      await report('huge', 'answered');
    } catch (e) { await report('huge', e); }
    await report('after huge', await S.invoke('echo', {n: 2}));
  } catch (e) {
    await report('error', String(e));
  }
  await S.invoke('done', {});
})();
</script>)";

TEST(WebShell, BuiltinPageCallsThroughThePageInterface) {
    // The page needs an X display; without one the test is skipped instead of failing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    std::map<std::string, json::Value> reports;
    std::vector<IncomingCall> seen;
    bool done = false;
    // shell_ptr is set once the shell starts; the handlers that use it run only when the page
    // calls in, after that point.
    WebShell* shell_ptr = nullptr;

    ShellOptions options;
    options.builtin_page = [](std::string_view path) -> std::optional<std::string> {
        if (path != "/test.html") return std::nullopt;
        // An argument as long as a whole message may be: with the call
        // around it, the message is over the limit.
        std::string page(kPage);
        // The seven-character "@LIMIT@" placeholder becomes kPageMessageLimit, so the "huge" echo
        // argument alone fills a whole message.
        page.replace(page.find("@LIMIT@"), 7, std::to_string(json::kPageMessageLimit));
        return page;
    };
    options.on_call = [&](IncomingCall call) {
        // The copy keeps no reply callback, so seen holds only data.
        IncomingCall record{call.label, call.context, call.command, call.payload, call.bytes_payload, nullptr};
        seen.push_back(record);
        if (call.command == "report") {
            const auto& args = std::get<json::Value>(call.payload);
            // A report without "value" is stored as an empty json::Value.
            reports[args.value("name", "")] = args.contains("value") ? args["value"] : json::Value();
            call.reply(true, "null");
        } else if (call.command == "echo") {
            call.reply(true, json::dump(std::get<json::Value>(call.payload)));
        } else if (call.command == "fail") {
            // Only the first answer reaches the page; the page reports "it failed".
            call.reply(false, "\"it failed\"");
            call.reply(true, "\"a second answer is dropped\"");
        } else if (call.command == "threaded") {
            // The reply is copied into a detached thread, and its answer still reaches the page as
            // "from a worker".
            std::thread([reply = call.reply] { reply(true, "\"from a worker\""); }).detach();
        } else if (call.command == "bytes") {
            // With bytes_payload set, the payload holds the raw bytes as a string; the page's
            // four-byte array comes back as 4.
            call.reply(true, call.bytes_payload ? json::dump(json::Value(std::get<std::string>(call.payload).size()))
                                                : "\"not bytes\"");
        } else if (call.command == "emit") {
            // The page listened before this emit and unlistened before the second one, so it
            // records exactly one "ping" event.
            shell_ptr->emit("ping", json::Value{{"n", 7}}, std::string("w1"), "native");
            call.reply(true, "null");
        } else if (call.command == "plugin:event|listen") {
            auto id = shell_ptr->events().listen(call.label, std::get<json::Value>(call.payload).value("event", ""));
            call.reply(true, json::dump(json::Value(id)));
        } else if (call.command == "plugin:event|unlisten") {
            shell_ptr->events().unlisten(call.label, std::get<json::Value>(call.payload).value("eventId", 0ull));
            call.reply(true, "null");
        } else if (call.command == "done") {
            done = true;
            call.reply(true, "null");
        } else {
            call.reply(false, "\"unknown\"");
        }
    };
    auto shell = WebShell::start(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ptr = shell->get();
    WindowCreate w;
    w.spec.label = "w1";
    w.spec.url = "test.html";
    w.spec.visible = false;
    ASSERT_TRUE((*shell)->create_window(w));
    // Window labels are unique, so a second create with "w1" fails.
    EXPECT_FALSE((*shell)->create_window(w)) << "a second window with the same label";

    // The page's calls are handled on the GLib main context, which is pumped without blocking
    // until "done" arrives or 60 seconds pass.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    ASSERT_TRUE(done);

    EXPECT_FALSE(reports.count("error")) << reports["error"].dump();
    EXPECT_EQ(reports["echo"], (json::Value{{"text", "你好"}, {"n", 1}, {"nested", {{"a", {1, 2}}}}}));
    EXPECT_EQ(reports["fail"], "it failed");
    EXPECT_EQ(reports["threaded"], "from a worker");
    EXPECT_EQ(reports["bytes"], 4);
    ASSERT_EQ(reports["events"].size(), 1u) << reports["events"].dump();
    EXPECT_EQ(reports["events"][0], (json::Value{{"event", "ping"}, {"payload", {{"n", 7}}}}));
    EXPECT_EQ(reports["frozen"], true);
    // Refused before it is copied or read, and the bridge goes on answering.
    EXPECT_EQ(reports["huge"], json::message_too_large_text());
    EXPECT_EQ(reports["after huge"], (json::Value{{"n", 2}}));
    // Every call recorded, reports included, came from window "w1" with context "local".
    for (const auto& c : seen) {
        EXPECT_EQ(c.label, "w1");
        EXPECT_EQ(c.context, "local");
    }
    // Window operations by label, also from another thread.
    Windows& windows = (*shell)->windows();
    EXPECT_TRUE(windows.exists("w1"));
    EXPECT_FALSE(windows.exists("nope"));
    EXPECT_FALSE(windows.show("nope"));
    bool shown = false;
    // show is called from another thread while this thread keeps pumping the main context, within
    // the same 60-second deadline as above.
    std::thread t([&] { shown = windows.show("w1").has_value() && *windows.is_visible("w1"); });
    while (!shown && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    t.join();
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace varn::platform
