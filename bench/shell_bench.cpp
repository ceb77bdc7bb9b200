// The application shell against bare WebKitGTK, measured in one run under the
// same display and variables:
//  1. start to "main" load-finished: the program (against the fake service)
//     vs a bare WebKitGTK window loading the same page;
//  2. one small invoke through the page interface (key check, access check,
//     router) vs a raw script-message round trip;
//  3. a 10 MiB reply through the page interface vs the raw round trip.
// Run under tools/test-env.sh: shell_bench [rounds]
#include "platform/linux/webkit/web_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2000;
constexpr std::size_t kBigReply = 10u << 20;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Spawns argv with stderr to a file and waits until `marker` shows up there.
double time_until_marker(const std::vector<std::string>& argv, const std::string& marker,
                         const std::vector<std::string>& extra_env) {
    std::string err = "/tmp/varn-shell-bench-" + std::to_string(getpid()) + ".err";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto start = Clock::now();
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return -1;
    double seconds = -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        std::ifstream in(err);
        std::stringstream s;
        s << in.rdbuf();
        if (s.str().find(marker) != std::string::npos) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove(err);
    return seconds;
}

// The bare window the start-up is compared with (runs in a child: --bare URL).
int bare_window(const char* url, const char* cert) {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* ctx = webkit_web_context_get_default();
    if (cert && *cert) {
        GTlsCertificate* c = g_tls_certificate_new_from_file(cert, nullptr);
        if (c) webkit_web_context_allow_tls_certificate_for_host(ctx, c, "127.0.0.1");
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "bare: load finished\n");
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}

// A page that times N small calls and one big one, then reports.
const char* kPage = R"(<!doctype html><meta charset=utf-8><body><script>
async function run(call, report) {
  for (let i = 0; i < 50; i++) await call('small');
  let t = performance.now();
  for (let i = 0; i < @CALLS@; i++) await call('small');
  const small = (performance.now() - t) / @CALLS@;
  t = performance.now();
  const r = await call('big');
  const big = performance.now() - t;
  report(JSON.stringify({small, big, len: r.length}));
}
</script>)";

struct Result {
    double small_ms = 0, big_ms = 0;
    std::size_t len = 0;
};

Result parse_result(const std::string& json) {
    Result r;
    std::sscanf(json.c_str(), "{\"small\":%lf,\"big\":%lf,\"len\":%zu}", &r.small_ms, &r.big_ms, &r.len);
    return r;
}

std::string page_with_calls() {
    std::string p = kPage;
    p.replace(p.find("@CALLS@"), 7, std::to_string(kCalls));
    p.replace(p.find("@CALLS@"), 7, std::to_string(kCalls));
    return p;
}

// Raw WebKit: a script message handler with reply answering at once.
Result raw_round_trips() {
    static Result result;
    static bool done = false;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "raw", nullptr);
    static std::string big(kBigReply, 'x');
    g_signal_connect(ucm, "script-message-with-reply-received::raw",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
                         char* s = jsc_value_to_string(v);
                         std::string msg = s;
                         g_free(s);
                         JSCContext* ctx = jsc_value_get_context(v);
                         if (msg.rfind("{", 0) == 0) {
                             result = parse_result(msg);
                             done = true;
                         }
                         JSCValue* out = jsc_value_new_string(ctx, msg == "big" ? big.c_str() : "1null");
                         webkit_script_message_reply_return_value(reply, out);
                         g_object_unref(out);
                         return TRUE;
                     }),
                     nullptr);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show_all(win);
    std::string page = page_with_calls() +
                       "<script>const h = window.webkit.messageHandlers.raw;"
                       "run(c => h.postMessage(c), r => h.postMessage(r));</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "https://bench.invalid/");
    while (!done) g_main_context_iteration(nullptr, TRUE);
    gtk_widget_destroy(win);
    return result;
}

// The same page as a built-in page of our framework, calling through
// window.__WEBSHELL__.invoke.
Result shell_round_trips() {
    static Result result;
    static bool done = false;
    static std::string page = page_with_calls() +
                              "<script>run(c => window.__WEBSHELL__.invoke(c, {}), "
                              "r => window.__WEBSHELL__.invoke('report', {r}));</script>";
    static std::string big_json = "\"" + std::string(kBigReply, 'x') + "\"";
    varn::platform::ShellOptions options;
    options.builtin_page = [](std::string_view) -> std::optional<std::string> { return page; };
    options.on_call = [](varn::platform::IncomingCall call) {
        if (call.command == "big") {
            call.reply(true, big_json);
        } else if (call.command == "report") {
            const auto& args = std::get<varn::json::Value>(call.payload);
            result = parse_result(args.value("r", ""));
            done = true;
            call.reply(true, "null");
        } else {
            call.reply(true, "null");
        }
    };
    auto shell = varn::platform::WebShell::start(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        std::exit(1);
    }
    varn::platform::WindowCreate w;
    w.spec.label = "bench";
    w.spec.url = "bench.html";
    if (!(*shell)->create_window(w)) std::exit(1);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--bare") return bare_window(argv[2], argc > 3 ? argv[3] : nullptr);
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    // The fake service both sides load from.
    pid_t service = -1;
    {
        std::vector<std::string> a = {"/usr/bin/python3", VARN_FAKE_SERVICE, "--cert", VARN_TEST_CERT, "--key",
                                      VARN_TEST_KEY};
        std::vector<char*> args;
        for (auto& x : a) args.push_back(x.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&service, args[0], &fa, nullptr, args.data(), environ) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    // 1. Start-up, each side `rounds` times, alternating.
    std::string data = "/tmp/varn-shell-bench-data-" + std::to_string(getpid());
    std::vector<double> client, bare;
    for (int i = 0; i < rounds; ++i) {
        std::filesystem::remove_all(data);
        client.push_back(time_until_marker({VARN_CLIENT}, "window main: load event 3",
                                           {"VARN_DEBUG_WEB=1", "XDG_DATA_HOME=" + data}));
        bare.push_back(time_until_marker({self, "--bare", "https://127.0.0.1:18443/app", VARN_TEST_CERT},
                                         "bare: load finished", {}));
    }
    std::filesystem::remove_all(data);
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    double c = median(client), b = median(bare);
    std::printf("start to main load-finished: client %.3f s, bare WebKitGTK %.3f s, ratio %.2f\n", c, b,
                b > 0 ? c / b : 0);

    // 2 and 3. Round trips, in this process.
    gtk_init(nullptr, nullptr);
    Result raw = raw_round_trips();
    Result ours = shell_round_trips();
    std::printf("small invoke round trip: page interface %.3f ms, raw message %.3f ms, ratio %.2f\n", ours.small_ms,
                raw.small_ms, raw.small_ms > 0 ? ours.small_ms / raw.small_ms : 0);
    std::printf("10 MiB reply: page interface %.1f ms (%zu bytes), raw message %.1f ms (%zu bytes), ratio %.2f\n",
                ours.big_ms, ours.len, raw.big_ms, raw.len, raw.big_ms > 0 ? ours.big_ms / raw.big_ms : 0);
    std::fflush(stdout);
    _exit(0);
}
