// The application shell against bare WebKitGTK, measured in one run under the
// same display and variables:
//  1. start to "main" load-finished: the program (against the fake service)
//     vs a bare WebKitGTK window loading the same page;
//  2. memory (each resident page of the process and all its web processes
//     counted once; the sum of their proportional shares follows) with
//     "main" and "zorlet" loaded, vs the bare window on the same page;
//  3. the same after the computer-access card was opened, one capture made
//     and Zorlet shown;
//  4. one small invoke through the page interface (key check, access check,
//     router) vs a raw script-message round trip;
//  5. a 10 MiB reply through the page interface vs the same reply carried as
//     the text of a script-message reply (the median of five);
//  and the memory of the web processes (which the overlay's page shares
//  with the service's pages) with the overlay up and after it.
// Each figure is the median of pairs measured in turns (the program, then
// the bare window, and the other way round in the next pair), with the
// spread of the pairs' ratios: one slow run does not decide it.
//
// The program paints its pages without compositing where OpenGL is drawn in
// software (platform/linux/webkit/software_gl.hpp), which changes both its
// speed and its memory; every bare window and raw web view here takes the
// same policy, so like is compared with like. On a machine with a GPU render
// node both ways run: as the program picks there, and as it picks when told
// to draw in software (LIBGL_ALWAYS_SOFTWARE=1).
// Run under tools/test-env.sh: shell_bench [rounds] [start|memory|trips|overlay ...].
#include "platform/linux/webkit/software_gl.hpp"
#include "platform/linux/webkit/web_shell.hpp"
#include "service_settings.hpp"
#include "memory.hpp"
#include "spawn.hpp"
#include "support/files.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using varn::testing::read_file;
constexpr int kCalls = 2000;
constexpr std::size_t kBigReply = 10u << 20;
constexpr int kBigCalls = 5;
constexpr int kStartsPerRound = 3;
// Round trips per round: each side's pairs are quick.
constexpr int kTripsPerRound = 2;

// The way the pages are painted, which the program picks by the machine and
// every baseline here copies (see the top of the file).
struct Mode {
    std::string name;
    std::vector<std::string> env;  // added to every measured program's
};

std::vector<Mode> modes_to_measure() {
    if (varn::platform::gl_draws_in_software()) return {{"not composited: OpenGL drawn in software", {}}};
    return {{"composited: GPU render node", {}},
            {"not composited: LIBGL_ALWAYS_SOFTWARE=1", {"LIBGL_ALWAYS_SOFTWARE=1"}}};
}

std::vector<std::string> with_env(const Mode& mode, std::vector<std::string> env) {
    env.insert(env.end(), mode.env.begin(), mode.env.end());
    return env;
}

// The program's policy, for a web view of a baseline in the same process.
void paint_as_the_program_does(WebKitWebView* view) {
    if (varn::platform::gl_draws_in_software())
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Spawned {
    pid_t pid = -1;
    std::string err;  // the child's standard error goes here
};

// Spawns argv with stderr to a file of its own.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    static int serial = 0;
    Spawned out;
    out.err = "/tmp/varn-shell-bench-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".err";
    out.pid = varn::bench::spawn(argv, extra_env, out.err);
    return out;
}

void stop(Spawned& child) {
    varn::bench::stop(child.pid, std::chrono::milliseconds(0));
    std::filesystem::remove(child.err);
    child.pid = -1;
}

// Waits until every marker shows up in the file; false after `limit`.
bool wait_for(const std::string& path, const std::vector<std::string>& markers,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::string text = read_file(path);
        if (std::all_of(markers.begin(), markers.end(),
                        [&](const std::string& m) { return text.find(m) != std::string::npos; }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Spawns argv and answers the seconds until each marker first shows up on
// its stderr, in the markers' order; -1 for those that did not by the last.
std::vector<double> times_until_markers(const std::vector<std::string>& argv, const std::vector<std::string>& markers,
                                        const std::vector<std::string>& extra_env) {
    auto start = Clock::now();
    Spawned child = spawn(argv, extra_env);
    std::vector<double> seconds(markers.size(), -1);
    if (child.pid > 0) {
        auto end = start + std::chrono::seconds(60);
        std::size_t next = 0;
        while (next < markers.size() && Clock::now() < end) {
            const std::string text = read_file(child.err);
            const double now = std::chrono::duration<double>(Clock::now() - start).count();
            while (next < markers.size() && text.find(markers[next]) != std::string::npos) seconds[next++] = now;
            if (next < markers.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (next < markers.size()) std::fill(seconds.begin(), seconds.end(), -1);
    }
    stop(child);
    return seconds;
}

// A process as /proc/PID/stat tells it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;  // 'Z' for one that has ended and not been reaped
};

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        ProcessEntry p{.pid = pid};
        int parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &p.state, &parent) == 2) {
            p.parent = parent;
            out.push_back(p);
        }
    }
    return out;
}

// PSS (KiB) of one process alone.
long pss_of(pid_t pid) {
    long pss = 0;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) pss += std::atol(line.c_str() + 4);
    return pss;
}

// The memory (KiB) of a process and all its descendants: the program or the
// bare window with their web and network processes, each resident page once
// (bench/memory.hpp). With VARN_BENCH_PSS_DETAIL set, each process's share
// goes to standard error.
varn::bench::GroupMemory memory_of_tree(pid_t root, const char* moment) {
    const std::vector<ProcessEntry> processes = all_processes();
    std::vector<int> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const ProcessEntry& p : processes)
            if (p.parent == tree[i]) tree.push_back(p.pid);
    if (std::getenv("VARN_BENCH_PSS_DETAIL")) {
        for (pid_t pid : tree) {
            std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            std::fprintf(stderr, "  pss %s: %s %ld MiB\n", moment, name.c_str(), pss_of(pid) / 1024);
            if (const char* dir = std::getenv("VARN_BENCH_SMAPS_DIR")) {
                std::string file = std::string(dir) + "/" + moment + "-" + name + "-" + std::to_string(pid) + ".smaps";
                for (char& ch : file)
                    if (ch == ' ') ch = '_';
                std::ofstream(file) << read_file("/proc/" + std::to_string(pid) + "/smaps");
            }
        }
    }
    return varn::bench::group_memory(tree);
}

// Lets the web processes settle after a load, then measures.
varn::bench::GroupMemory settled_memory(pid_t root, const char* moment) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return memory_of_tree(root, moment);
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
    paint_as_the_program_does(WEBKIT_WEB_VIEW(view));
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "bare: load finished\n");
                     }),
                     nullptr);
    std::fprintf(stderr, "bare: load requested\n");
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
  // One big reply takes long enough for the machine's other work to show:
  // the median of a few.
  const bigs = [];
  let r;
  for (let i = 0; i < @BIGS@; i++) {
    t = performance.now();
    r = await call('big');
    bigs.push(performance.now() - t);
  }
  bigs.sort((a, b) => a - b);
  const big = bigs[bigs.length >> 1];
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
    p.replace(p.find("@BIGS@"), 6, std::to_string(kBigCalls));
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
    paint_as_the_program_does(WEBKIT_WEB_VIEW(view));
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
    const auto on_call = [](varn::CommandCall call) {
        if (call.name == "big") {
            call.responder.succeed(big_json);
        } else if (call.name == "report") {
            const auto& args = std::get<varn::json::Value>(call.payload);
            result = parse_result(args.value("r", ""));
            done = true;
            call.responder.succeed("null");
        } else {
            call.responder.succeed("null");
        }
    };
    auto shell = varn::platform::WebShell::start(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        std::exit(1);
    }
    (*shell)->set_call_handler(on_call);
    varn::platform::WindowCreate w;
    w.spec.label = "bench";
    w.spec.url = "bench.html";
    if (!(*shell)->create_window(w)) std::exit(1);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return result;
}

// The fake service both sides load from; with a scenario directory its pages
// run the snippets left there ("cmd-WHO-N.js") and report to reports.jsonl.
struct FakeService {
    Spawned process;
    std::string scenario;
    std::map<std::string, int> next;

    explicit FakeService(std::string scenario_dir = {}) : scenario(std::move(scenario_dir)) {
        std::vector<std::string> argv = {
            VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/varn_service.py", "--cert", VARN_TEST_CERT, "--key", VARN_TEST_KEY};
        if (!scenario.empty()) {
            std::filesystem::create_directories(scenario);
            argv.insert(argv.end(), {"--scenario-dir", scenario});
        }
        process = spawn(argv, {});
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ~FakeService() {
        varn::bench::stop(process.pid, std::chrono::seconds(5));
        std::filesystem::remove(process.err);
        if (!scenario.empty()) std::filesystem::remove_all(scenario);
    }
    // Leaves a snippet (the body of an async function of T and S) for a page.
    void run_in(const std::string& who, const std::string& code) {
        std::string tmp = scenario + "/cmd.tmp";
        std::ofstream(tmp) << code;
        std::filesystem::rename(tmp, scenario + "/cmd-" + who + "-" + std::to_string(next[who]++) + ".js");
    }
    bool wait_report(const std::string& marker) { return wait_for(scenario + "/reports.jsonl", {marker}); }
};

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Spawned child = spawn(argv, {});
    if (child.pid > 0) waitpid(child.pid, nullptr, 0);
    std::filesystem::remove(child.err);
}

struct Memory {
    varn::bench::GroupMemory loaded;  // "main" and "zorlet" loaded
    varn::bench::GroupMemory used;    // after the card, one capture and Zorlet shown
};

// The program's memory at its two moments; -1 where a step did not finish.
Memory client_memory(const std::string& data, const Mode& mode) {
    Memory m;
    const bool detail = std::getenv("VARN_BENCH_PSS_DETAIL") != nullptr;
    std::filesystem::remove_all(data);
    FakeService service(data + "-scenario");
    Spawned client = spawn({VARN_CLIENT}, with_env(mode, {"VARN_DEBUG_WEB=1", "XDG_DATA_HOME=" + data}));
    if (wait_for(client.err, {"window main: load event 3", "window zorlet: load event 3"})) {
        m.loaded = settled_memory(client.pid, "client loaded");
        service.run_in("main", R"(
          await S.listen('varn-capture-complete', () => T.report({t: 'bench-captured'}));
          document.querySelector('[data-desktop-access]').click();
          await new Promise(r => setTimeout(r, 500));
          T.report({t: 'bench-card', open: !!document.querySelector('#varn-desktop-access-dialog')});
        )");
        if (detail && service.wait_report("bench-card")) settled_memory(client.pid, "client card");
        service.run_in("main", "await S.invoke('start_capture_overlay', {}); T.report({t: 'bench-overlay'});");
        if (service.wait_report("bench-overlay")) {
            if (detail) settled_memory(client.pid, "client overlay");
            // The overlay takes a click (pick the window under the pointer)
            // and Return (confirm) once its screenshot has arrived; until
            // then both do nothing, so try again until the capture completes.
            bool captured = false;
            for (int attempt = 0; attempt < 30 && !captured; ++attempt) {
                xdotool({"mousemove", "960", "540"});
                xdotool({"click", "1"});
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                xdotool({"key", "--clearmodifiers", "Return"});
                captured = wait_for(service.scenario + "/reports.jsonl", {"bench-captured"}, std::chrono::seconds(2));
            }
            if (captured) {
                if (detail) settled_memory(client.pid, "client captured");
                service.run_in("main", "await S.invoke('show_zorlet', {}); T.report({t: 'bench-zorlet'});");
                if (service.wait_report("bench-zorlet")) m.used = settled_memory(client.pid, "client used");
            }
        }
    }
    stop(client);
    std::filesystem::remove_all(data);
    return m;
}

// The capture overlay's page runs in the web process of the service's pages:
// how many web processes there are and what they hold (the sum of their
// proportional shares) once everything has loaded, while the overlay is up
// and after it was left with Esc.
struct OverlayMemory {
    int processes_loaded = -1, processes_shown = -1, processes_after = -1;
    long loaded = -1, shown = -1, after = -1;
};

OverlayMemory overlay_memory(const std::string& data, const Mode& mode) {
    OverlayMemory m;
    std::filesystem::remove_all(data);
    FakeService service(data + "-scenario");
    Spawned client = spawn({VARN_CLIENT}, with_env(mode, {"VARN_DEBUG_WEB=1", "XDG_DATA_HOME=" + data}));
    // The number of web processes and the sum of their shares.
    auto web_processes = [&](int& count, long& pss) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        count = 0;
        pss = 0;
        for (const ProcessEntry& p : all_processes()) {
            if (p.parent == client.pid && p.state != 'Z' &&
                read_file("/proc/" + std::to_string(p.pid) + "/comm").rfind("WebKitWebProces", 0) == 0) {
                ++count;
                pss += pss_of(p.pid);
            }
        }
    };
    if (wait_for(client.err, {"window main: load event 3", "window zorlet: load event 3"})) {
        web_processes(m.processes_loaded, m.loaded);
        service.run_in("main", "await S.invoke('start_capture_overlay', {}); T.report({t: 'bench-overlay'});");
        if (service.wait_report("bench-overlay")) {
            web_processes(m.processes_shown, m.shown);
            xdotool({"key", "--clearmodifiers", "Escape"});
            web_processes(m.processes_after, m.after);
        }
    }
    stop(client);
    std::filesystem::remove_all(data);
    return m;
}

varn::bench::GroupMemory bare_memory(const std::string& self, const Mode& mode) {
    FakeService service;
    Spawned bare = spawn({self, "--bare", "https://127.0.0.1:18443/app", VARN_TEST_CERT}, mode.env);
    varn::bench::GroupMemory m;
    if (wait_for(bare.err, {"bare: load finished"})) m = settled_memory(bare.pid, "bare");
    stop(bare);
    return m;
}

// One side's round trips, in a process of its own (--trips raw|shell), so
// each pair starts alike and the sides can take turns.
int round_trips_child(const std::string& side) {
    Result r;
    if (side == "raw") {
        gtk_init(nullptr, nullptr);
        r = raw_round_trips();
    } else {
        r = shell_round_trips();
    }
    std::fprintf(stderr, "trips: %.6f %.3f %zu\n", r.small_ms, r.big_ms, r.len);
    std::fflush(stderr);
    _exit(0);
}

Result round_trips_of(const std::string& self, const std::string& side, const Mode& mode) {
    Result r;
    Spawned child = spawn({self, "--trips", side}, mode.env);
    if (child.pid > 0 && wait_for(child.err, {"trips: "}, std::chrono::seconds(180))) {
        const std::string text = read_file(child.err);
        std::sscanf(text.c_str() + text.find("trips: "), "trips: %lf %lf %zu", &r.small_ms, &r.big_ms, &r.len);
    }
    stop(child);
    return r;
}

// One figure: the program's and the baseline's value in each pair.
struct Pairs {
    std::vector<double> ours, base;

    void add(double o, double b) {
        ours.push_back(o);
        base.push_back(b);
    }
    // Each pair's ratio; a pair where a side did not finish has none.
    std::vector<double> ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size(); ++i)
            if (ours[i] > 0 && base[i] > 0) r.push_back(ours[i] / base[i]);
        return r;
    }
};

// "<what> [mode]: client X, baseline Y, ratio R (median of N pairs, spread
// LO-HI; goal G)", then every pair: a median hides whether one slow pair or
// a slow half set it.
void print_figure(const Mode& mode, const std::string& what, const char* ours_name, const char* base_name,
                  const char* unit, const char* format, double scale, const Pairs& p, const char* goal) {
    const auto r = p.ratios();
    const double lo = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
    const double hi = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
    char ours[32], base[32];
    std::snprintf(ours, sizeof ours, format, median(p.ours) * scale);
    std::snprintf(base, sizeof base, format, median(p.base) * scale);
    std::printf("%s [%s]: %s %s %s, %s %s %s, ratio %.2f (median of %zu pairs, spread %.2f-%.2f; goal %s)\n",
                what.c_str(), mode.name.c_str(), ours_name, ours, unit, base_name, base, unit, median(r), r.size(), lo,
                hi, goal);
    std::string each;
    char one[64];
    for (std::size_t i = 0; i < p.ours.size(); ++i) {
        std::snprintf(one, sizeof one, " %.4g/%.4g", p.ours[i] * scale, p.base[i] * scale);
        each += one;
    }
    std::printf("  %s, each pair (client/baseline, %s):%s\n", what.c_str(), unit, each.c_str());
    std::fflush(stdout);
}

// 1. Start-up, kStartsPerRound pairs a round. A start takes about a second
// and the machine's other work moves it by a tenth either way, so the
// median needs more pairs than the other figures. Each side first starts
// once unmeasured: the first GTK program in a fresh session activates the
// accessibility registry, and the first start reads the libraries from disk.
void measure_startup(const std::string& self, const std::string& data, const Mode& mode, int rounds) {
    FakeService service;
    // Each start is split where the main page's load is asked for: before
    // it, the program's own start (the bare window's is GTK's and WebKit's
    // alone); after it, WebKit starting its processes and loading the page.
    auto start_client = [&] {
        std::filesystem::remove_all(data);
        return times_until_markers({VARN_CLIENT}, {"window main: load requested", "window main: load event 3"},
                                   with_env(mode, {"VARN_DEBUG_WEB=1", "XDG_DATA_HOME=" + data}));
    };
    auto start_bare = [&] {
        return times_until_markers({self, "--bare", "https://127.0.0.1:18443/app", VARN_TEST_CERT},
                                   {"bare: load requested", "bare: load finished"}, mode.env);
    };
    start_client();
    start_bare();
    Pairs starts, before, after;
    for (int i = 0; i < rounds * kStartsPerRound; ++i) {
        // The sides take turns at going first, so neither always follows
        // the other's leftovers.
        std::vector<double> c, b;
        if (i % 2 == 0) {
            c = start_client();
            b = start_bare();
        } else {
            b = start_bare();
            c = start_client();
        }
        starts.add(c[1], b[1]);
        before.add(c[0], b[0]);
        after.add(c[1] - c[0], b[1] - b[0]);
    }
    std::filesystem::remove_all(data);
    print_figure(mode, "start to main load-finished", "client", "bare WebKitGTK", "s", "%.3f", 1, starts, "<= 1.05");
    std::printf(
        "  of which until the main page's load is asked for: client %.3f s, bare %.3f s; from there to "
        "load-finished: client %.3f s, bare %.3f s (medians)\n",
        median(before.ours), median(before.base), median(after.ours), median(after.base));
    std::fflush(stdout);
}

// 2 and 3. Memory, one pair a round; both moments of the program against
// the same bare window. The figure counts each resident page once; the sum
// of the proportional shares follows it, as earlier rounds measured.
void measure_memory(const std::string& self, const std::string& data, const Mode& mode, int rounds) {
    Pairs loaded, used, loaded_pss, used_pss;
    for (int i = 0; i < rounds; ++i) {
        Memory m;
        varn::bench::GroupMemory bare;
        if (i % 2 == 0) {
            m = client_memory(data, mode);
            bare = bare_memory(self, mode);
        } else {
            bare = bare_memory(self, mode);
            m = client_memory(data, mode);
        }
        loaded.add(static_cast<double>(m.loaded.unique_kib), static_cast<double>(bare.unique_kib));
        used.add(static_cast<double>(m.used.unique_kib), static_cast<double>(bare.unique_kib));
        loaded_pss.add(static_cast<double>(m.loaded.pss_kib), static_cast<double>(bare.pss_kib));
        used_pss.add(static_cast<double>(m.used.pss_kib), static_cast<double>(bare.pss_kib));
    }
    if (loaded.ratios().empty() && !loaded_pss.ratios().empty())
        std::printf("memory: page frames are not readable here (needs CAP_SYS_ADMIN): only the shares follow\n");
    print_figure(mode, "memory, main and zorlet loaded", "client", "bare WebKitGTK", "MiB", "%.0f", 1.0 / 1024, loaded,
                 "<= 1.2");
    print_figure(mode, "memory, after card, capture and Zorlet shown", "client", "bare WebKitGTK", "MiB", "%.0f",
                 1.0 / 1024, used, "<= 1.5");
    print_figure(mode, "memory as the sum of proportional shares, main and zorlet loaded", "client", "bare WebKitGTK",
                 "MiB", "%.0f", 1.0 / 1024, loaded_pss, "<= 1.2");
    print_figure(mode, "memory as the sum of proportional shares, after card, capture and Zorlet shown", "client",
                 "bare WebKitGTK", "MiB", "%.0f", 1.0 / 1024, used_pss, "<= 1.5");
}

// The web processes with the overlay up and after it, one program a round.
void measure_overlay_memory(const std::string& data, const Mode& mode, int rounds) {
    std::vector<double> loaded, shown, after;
    std::string counts;
    for (int i = 0; i < rounds; ++i) {
        OverlayMemory m = overlay_memory(data, mode);
        loaded.push_back(static_cast<double>(m.loaded));
        shown.push_back(static_cast<double>(m.shown));
        after.push_back(static_cast<double>(m.after));
        counts += " " + std::to_string(m.processes_loaded) + "/" + std::to_string(m.processes_shown) + "/" +
                  std::to_string(m.processes_after);
    }
    std::printf(
        "memory of the web processes (sum of shares) [%s]: loaded %.0f MiB, the overlay shown %.0f MiB, after Esc "
        "%.0f MiB; web processes loaded/shown/after, each round:%s\n",
        mode.name.c_str(), median(loaded) / 1024, median(shown) / 1024, median(after) / 1024, counts.c_str());
    std::fflush(stdout);
}

// 4 and 5. Round trips, kTripsPerRound pairs a round and one more.
void measure_round_trips(const std::string& self, const Mode& mode, int rounds) {
    Pairs small, big;
    std::size_t ours_len = 0, raw_len = 0;
    for (int i = 0; i < rounds * kTripsPerRound + 1; ++i) {
        Result ours, raw;
        if (i % 2 == 0) {
            ours = round_trips_of(self, "shell", mode);
            raw = round_trips_of(self, "raw", mode);
        } else {
            raw = round_trips_of(self, "raw", mode);
            ours = round_trips_of(self, "shell", mode);
        }
        small.add(ours.small_ms, raw.small_ms);
        big.add(ours.big_ms, raw.big_ms);
        ours_len = std::max(ours_len, ours.len);
        raw_len = std::max(raw_len, raw.len);
    }
    print_figure(mode, "small invoke round trip", "page interface", "raw message", "ms", "%.3f", 1, small, "<= 1.1");
    print_figure(mode, "10 MiB reply (" + std::to_string(ours_len) + " and " + std::to_string(raw_len) + " bytes)",
                 "page interface", "raw message", "ms", "%.1f", 1, big, "<= 0.3");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--bare") return bare_window(argv[2], argc > 3 ? argv[3] : nullptr);
    if (argc >= 3 && std::string(argv[1]) == "--trips") return round_trips_child(argv[2]);
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Any further arguments pick figures: start, memory, trips, overlay.
    const std::vector<std::string> picked(argv + std::min(argc, 2), argv + argc);
    const auto wanted = [&](const char* figure) {
        return picked.empty() || std::find(picked.begin(), picked.end(), figure) != picked.end();
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string data = "/tmp/varn-shell-bench-data-" + std::to_string(getpid());
    for (const Mode& mode : modes_to_measure()) {
        std::printf("== pages %s; the bare windows and raw web views painted the same way\n", mode.name.c_str());
        std::fflush(stdout);
        if (wanted("start")) measure_startup(self, data, mode, rounds);
        if (wanted("memory")) measure_memory(self, data, mode, rounds);
        if (wanted("trips")) measure_round_trips(self, mode, rounds);
        if (wanted("overlay")) measure_overlay_memory(data, mode, rounds);
    }
    _exit(0);
}
