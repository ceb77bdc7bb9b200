// The web-view framework on its own, in this process under the test X
// server: a built-in page on our scheme calls through the page interface,
// and what arrives natively (label, context, payload) and what the page gets
// back (values, failures, answers from other threads, events) is checked.
#include "platform/linux/webkit/web_shell.hpp"

#include "framework/page_interface.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace varn::platform {
namespace {

// Answers the page as an operation's outcome would, through the call's responder.
void answer(const CommandCall& call, bool ok, std::string json_text) {
    call.responder.send(Answer{ok, std::move(json_text)});
}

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

// Spins the main loop until `done`. A loaded machine can take long over a
// heavy step (the page builds and sends a message as long as the whole
// limit), so what fails is a page that stops calling in (`calls` stands
// still) for a long while, not one that is slow: the tests check what the
// page gets, not how fast.
constexpr auto kNoProgress = std::chrono::seconds(120);
::testing::AssertionResult spin_until_done(const bool& done, const std::size_t& calls) {
    std::size_t seen = calls;
    auto last = std::chrono::steady_clock::now();
    while (!done) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
        const auto now = std::chrono::steady_clock::now();
        if (calls != seen) {
            seen = calls;
            last = now;
        } else if (now - last > kNoProgress) {
            return ::testing::AssertionFailure() << "the page made no call for " << kNoProgress.count()
                                                 << " s after its call " << seen << " and never said it was done";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(WebShell, BuiltinPageCallsThroughThePageInterface) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    std::map<std::string, json::Value> reports;
    std::vector<CommandCall> seen;
    bool done = false;
    WebShell* shell_ptr = nullptr;

    ShellOptions options;
    options.builtin_page = [](std::string_view path) -> std::optional<std::string> {
        if (path != "/test.html") return std::nullopt;
        // An argument as long as a whole message may be: with the call
        // around it, the message is over the limit.
        std::string page(kPage);
        page.replace(page.find("@LIMIT@"), 7, std::to_string(json::kPageMessageLimit));
        return page;
    };
    std::size_t calls_made = 0;
    const auto on_call = [&](CommandCall call) {
        ++calls_made;
        CommandCall record{call.name, call.payload, call.window, call.context};
        seen.push_back(record);
        if (call.name == "report") {
            const auto& args = std::get<json::Value>(call.payload);
            reports[args.value("name", "")] = args.contains("value") ? args["value"] : json::Value();
            answer(call, true, "null");
        } else if (call.name == "echo") {
            answer(call, true, json::dump(std::get<json::Value>(call.payload)));
        } else if (call.name == "fail") {
            answer(call, false, "\"it failed\"");
            answer(call, true, "\"a second answer is dropped\"");
        } else if (call.name == "threaded") {
            std::thread([responder = call.responder] { responder.succeed("\"from a worker\""); }).detach();
        } else if (call.name == "bytes") {
            const auto* bytes = std::get_if<RawBytes>(&call.payload);
            answer(call, true, bytes ? json::dump(json::Value(bytes->bytes.size())) : "\"not bytes\"");
        } else if (call.name == "emit") {
            shell_ptr->emit("ping", json::Value{{"n", 7}}, std::string("w1"), "native");
            answer(call, true, "null");
        } else if (call.name == "plugin:event|listen") {
            auto id = shell_ptr->events().listen(call.window, std::get<json::Value>(call.payload).value("event", ""));
            answer(call, true, json::dump(json::Value(id)));
        } else if (call.name == "plugin:event|unlisten") {
            shell_ptr->events().unlisten(call.window, std::get<json::Value>(call.payload).value("eventId", 0ull));
            answer(call, true, "null");
        } else if (call.name == "done") {
            done = true;
            answer(call, true, "null");
        } else {
            answer(call, false, "\"unknown\"");
        }
    };
    auto shell = WebShell::start(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ptr = shell->get();
    (*shell)->set_call_handler(on_call);
    WindowCreate w;
    w.spec.label = "w1";
    w.spec.url = "test.html";
    w.spec.visible = false;
    ASSERT_TRUE((*shell)->create_window(w));
    EXPECT_FALSE((*shell)->create_window(w)) << "a second window with the same label";

    ASSERT_TRUE(spin_until_done(done, calls_made));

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
    for (const auto& c : seen) {
        EXPECT_EQ(c.window, "w1");
        EXPECT_EQ(c.context, "local");
    }
    // Window operations by label, also from another thread.
    Windows& windows = (*shell)->windows();
    EXPECT_TRUE(windows.exists("w1"));
    EXPECT_FALSE(windows.exists("nope"));
    EXPECT_FALSE(windows.show("nope"));
    bool shown = false;
    std::thread t([&] { shown = windows.show("w1").has_value() && *windows.is_visible("w1"); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shown && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    t.join();
    EXPECT_TRUE(shown) << "the window was not shown from another thread within 60 s";
}

// Long replies (past the size that goes apart from the message) arrive whole
// and byte for byte, with their outcome; a delivery without the document's
// key settles nothing.
const char* kLongReplyPage = R"(<!doctype html><meta charset=utf-8><body><script>
(async function () {
  const S = window.__WEBSHELL__;
  const report = (name, value) => S.invoke('report', {name, value});
  try {
    await report('long', await S.invoke('long', {}));
    try { await S.invoke('long failure', {}); } catch (e) { await report('long failure', e.length); }
    const held = S.invoke('held', {});
    for (let id = 0; id < 50; id++) window.__WEBSHELL_REPLY__('00', id, '1"forged"', 0);
    await S.invoke('release', {});
    await report('held', await held);
  } catch (e) {
    await report('error', String(e));
  }
  await S.invoke('done', {});
})();
</script>)";

// Opens a hidden window "w1" on the built-in page `url` and spins the main
// loop until `done`, or until the page has made no call for a long while.
void run_page(ShellOptions options, std::function<void(CommandCall)> on_call, const std::string& url,
              const bool& done) {
    std::size_t calls = 0;
    auto shell = WebShell::start(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    (*shell)->set_call_handler([&calls, &on_call](CommandCall call) {
        ++calls;
        on_call(std::move(call));
    });
    WindowCreate w;
    w.spec.label = "w1";
    w.spec.url = url;
    w.spec.visible = false;
    ASSERT_TRUE((*shell)->create_window(w));
    ASSERT_TRUE(spin_until_done(done, calls));
}

TEST(WebShell, LongRepliesArriveWholeAndOnlyWithTheDocumentsKey) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    std::map<std::string, json::Value> reports;
    std::optional<Responder> held;
    bool done = false;
    // Pieces of 7 bytes' worth of a 3- and a 4-byte character: the cuts
    // between the pieces fall at every place inside them.
    std::string text;
    while (text.size() < 3 * framework::kReplyApartBytes) text += "你𝄞";
    text += "end";
    const std::string failure = "你好" + std::string(framework::kReplyApartBytes, 'x');
    ShellOptions options;
    options.builtin_page = [](std::string_view) -> std::optional<std::string> { return std::string(kLongReplyPage); };
    const auto on_call = [&](CommandCall call) {
        const auto& args = std::get<json::Value>(call.payload);
        if (call.name == "report") reports[args.value("name", "")] = args.value("value", json::Value());
        if (call.name == "done") done = true;
        if (call.name == "long") return answer(call, true, json::dump(json::Value(text)));
        if (call.name == "long failure") return answer(call, false, json::dump(json::Value(failure)));
        if (call.name == "held") return void(held = call.responder);
        if (call.name == "release" && held) held->succeed("\"genuine\"");
        answer(call, true, "null");
    };
    run_page(std::move(options), on_call, "long.html", done);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(reports.count("error")) << reports["error"].dump();
    ASSERT_TRUE(reports["long"].is_string());
    EXPECT_EQ(reports["long"].get_ref<const std::string&>().size(), text.size());
    EXPECT_TRUE(reports["long"] == text) << "the long reply arrived changed";
    // Counted in UTF-16 units, as the page counts.
    EXPECT_EQ(reports["long failure"], framework::kReplyApartBytes + 2);
    EXPECT_EQ(reports["held"], "genuine");
}

// A document that is replaced before its long reply arrives never gets it,
// and the next document, whose calls have the same numbers, gets only its
// own.
const char* kReplacedPage = R"(<!doctype html><meta charset=utf-8><body><script>
(async function () {
  const S = window.__WEBSHELL__;
  if (location.pathname === '/first.html') {
    S.invoke('held', {});
    await S.invoke('first shown', {});
    location.href = 'second.html';
    return;
  }
  try {
    const held = S.invoke('held', {});
    await S.invoke('second shown', {});
    const got = await held;
    await S.invoke('report', {name: 'held', value: [got.length, got.slice(0, 3)]});
    await S.invoke('report', {name: 'after', value: await S.invoke('echo', {n: 3})});
  } catch (e) {
    await S.invoke('report', {name: 'error', value: String(e)});
  }
  await S.invoke('done', {});
})();
</script>)";

TEST(WebShell, ALongReplyToAReplacedDocumentIsDropped) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    std::map<std::string, json::Value> reports;
    std::vector<Responder> held;
    bool done = false;
    const std::string old_text = "old" + std::string(framework::kReplyApartBytes, 'o');
    const std::string new_text = "new" + std::string(framework::kReplyApartBytes, 'n');
    ShellOptions options;
    options.builtin_page = [](std::string_view) -> std::optional<std::string> { return std::string(kReplacedPage); };
    const auto on_call = [&](CommandCall call) {
        const auto& args = std::get<json::Value>(call.payload);
        if (call.name == "held") return held.push_back(call.responder);
        if (call.name == "report") reports[args.value("name", "")] = args.value("value", json::Value());
        if (call.name == "echo") return answer(call, true, json::dump(args));
        if (call.name == "done") done = true;
        if (call.name == "second shown" && held.size() == 2) {
            held[0].succeed(json::dump(json::Value(old_text)));
            held[1].succeed(json::dump(json::Value(new_text)));
        }
        answer(call, true, "null");
    };
    run_page(std::move(options), on_call, "first.html", done);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(reports.count("error")) << reports["error"].dump();
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(reports["held"], (json::Value{new_text.size(), "new"}));
    EXPECT_EQ(reports["after"], (json::Value{{"n", 3}}));
}

// Each page says where it runs, once loaded.
const char* kLoadedPage = R"(<!doctype html><meta charset=utf-8><body><script>
window.__WEBSHELL__.invoke('loaded', {path: location.pathname});
</script>)";

// The web processes this process has started.
int web_process_children() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
        if (line.compare(open + 1, 15, "WebKitWebProces") == 0) ++count;
    }
    return count;
}

struct LoadOrder {
    std::vector<std::string> loaded;  // "label path", in arrival order
    std::unique_ptr<WebShell> shell;

    LoadOrder() {
        ShellOptions options;
        options.builtin_page = [](std::string_view) -> std::optional<std::string> { return std::string(kLoadedPage); };
        auto started = WebShell::start(std::move(options));
        if (!started) return;
        shell = std::move(*started);
        shell->set_call_handler([this](CommandCall call) {
            if (call.name == "loaded")
                loaded.push_back(call.window + " " + std::get<json::Value>(call.payload).value("path", ""));
            answer(call, true, "null");
        });
    }
    void create(const std::string& label, const std::string& url, bool background) {
        WindowCreate w;
        w.spec.label = label;
        w.spec.url = url;
        w.spec.visible = false;
        w.load_in_background = background;
        ASSERT_TRUE(shell->create_window(w));
    }
    bool spin_until(std::size_t count, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (loaded.size() < count && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return loaded.size() >= count;
    }
};

// Hidden windows wait for the shown window's page, then load; all pages run
// in one web process and each call still names its own window.
TEST(WebShell, BackgroundPagesLoadAfterTheForegroundOneInOneProcess) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    LoadOrder run;
    ASSERT_TRUE(run.shell);
    run.create("front", "front.html", false);
    run.create("back1", "back1.html", true);
    run.create("back2", "back2.html", true);
    ASSERT_TRUE(run.spin_until(3, std::chrono::seconds(60)));
    EXPECT_EQ(run.loaded[0], "front /front.html");
    std::vector<std::string> rest(run.loaded.begin() + 1, run.loaded.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"back1 /back1.html", "back2 /back2.html"}));
    EXPECT_EQ(web_process_children(), 1);

    // Nothing in flight any more: a new background window loads at once.
    run.create("late", "late.html", true);
    ASSERT_TRUE(run.spin_until(4, std::chrono::seconds(60)));
    EXPECT_EQ(run.loaded[3], "late /late.html");
    EXPECT_EQ(web_process_children(), 1);
}

// The shown window's page never arrives (a server that accepts and stays
// silent): the hidden window waits, until it is shown.
TEST(WebShell, ShowingAWaitingWindowLoadsItsPage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    LoadOrder run;
    ASSERT_TRUE(run.shell);
    run.create("front", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/app", false);
    run.create("back", "back.html", true);
    EXPECT_FALSE(run.spin_until(1, std::chrono::seconds(2))) << run.loaded[0];

    ASSERT_TRUE(run.shell->windows().show("back"));
    ASSERT_TRUE(run.spin_until(1, std::chrono::seconds(60)));
    EXPECT_EQ(run.loaded[0], "back /back.html");
    close(silent);
}

// Listeners that take an event at once, fail, or take it only once a later
// event releases them (each one held says so).
const char* kTakingPage = R"(<!doctype html><meta charset=utf-8><body><script>
(async function () {
  const S = window.__WEBSHELL__;
  const held = [];
  await S.listen('quick', () => 1);
  await S.listen('held', () => new Promise(r => { held.push(r); S.invoke('holding', {}); }));
  await S.listen('held', () => { throw new Error('a listener that fails'); });
  await S.listen('held', () => Promise.reject('a listener that rejects'));
  await S.listen('release', () => held.splice(0).forEach(r => r()));
  await S.invoke('ready', {});
})();
</script>)";

// The program waits for a page to take an event only as long as it says, and
// hears when each listener has taken it, failing ones included.
TEST(WebShell, AnEventIsTakenOnceEachListenerHasTakenIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    ShellOptions options;
    options.builtin_page = [](std::string_view) -> std::optional<std::string> { return std::string(kTakingPage); };
    auto shell = WebShell::start(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    WebShell* s = shell->get();
    bool ready = false;
    int holding = 0;
    s->set_call_handler([&](CommandCall call) {
        const auto& args = std::get<json::Value>(call.payload);
        if (call.name == "plugin:event|listen")
            return answer(call, true,
                          json::dump(json::Value(s->events().listen(call.window, args.value("event", "")))));
        if (call.name == "ready") ready = true;
        // The second event held (the first was not taken in its wait): both
        // are released now.
        if (call.name == "holding" && ++holding == 2) s->emit("release", json::Value(), std::string("w1"), "native");
        answer(call, true, "null");
    });
    WindowCreate w;
    w.spec.label = "w1";
    w.spec.url = "taking.html";
    w.spec.visible = false;
    ASSERT_TRUE(s->create_window(w));
    auto spin = [](const std::function<bool()>& until, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!until() && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return until();
    };
    ASSERT_TRUE(spin([&] { return ready; }, std::chrono::seconds(60))) << "the page did not come to listen";

    using std::chrono::milliseconds;
    Windows& windows = s->windows();
    std::vector<std::string> results;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        auto said = [&](const Result<bool>& r) { return r ? std::string(*r ? "taken" : "not taken") : r.error(); };
        results.push_back(said(windows.emit_and_wait("w1", "quick", json::Value(), milliseconds(60000))));
        results.push_back(said(windows.emit_and_wait("w1", "held", json::Value(), milliseconds(300))));
        results.push_back(said(windows.emit_and_wait("w1", "held", json::Value(), milliseconds(60000))));
        results.push_back(said(windows.emit_and_wait("w1", "nobody listens", json::Value(), milliseconds(60000))));
        results.push_back(said(windows.emit_and_wait("nope", "quick", json::Value(), milliseconds(60000))));
        finished = true;
    });
    const bool ended = spin([&] { return finished.load(); }, std::chrono::seconds(300));
    worker.join();
    ASSERT_TRUE(ended) << "the waits did not end within 300 s";
    EXPECT_EQ(results,
              (std::vector<std::string>{"taken", "not taken", "taken", "not taken", "window not found: nope"}));
}

}  // namespace
}  // namespace varn::platform
