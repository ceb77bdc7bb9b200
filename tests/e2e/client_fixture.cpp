/*
 * Runs end-to-end tests of the desktop client against a fake service, each test in its own temp
 * folder with a private display. SetUp makes the folder and display and starts the service.
 * start_client then spawns clients whose XDG folders point into that folder. Tests drive a page by
 * dropping numbered JS snippet files into the folder, and read its answers as JSON lines from
 * reports.jsonl, which the wait helpers poll. While waiting, and again in TearDown, the client's
 * stderr is scanned for ended web processes, and the first one found becomes a failure with core
 * backtraces attached.
 */
#include "e2e/client_fixture.hpp"

namespace varn::e2e {
namespace {

// How long the test's folder may take to be let go of once the client ended.
constexpr auto kFolderGoneBound = std::chrono::seconds(10);

}  // namespace

// Truncates any existing file; binary mode writes the text byte for byte, with no newline
// translation.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Counts '\n' bytes, so a last line without a newline is not counted: "a\nb" gives 1.
std::size_t line_count(const fs::path& p) {
    std::size_t n = 0;
    for (char c : read_file(p)) n += c == '\n';
    return n;
}

// Turns a string into a JSON literal that can be pasted into JS source, e.g. a"b becomes "a\"b".
std::string js(const std::string& s) { return Value(s).dump(); }

// A GTEST_SKIP inside make_dir returns only from make_dir, so this check is what keeps a skipped
// test from starting the service.
void ClientFixture::SetUp() {
    make_dir();
    if (IsSkipped()) return;
    start_service();
}

void ClientFixture::TearDown() {
    // A web process that ended under the test is that test's failure,
    // also when every step still passed after the reload.
    if (!web_process_ends_reported_) {
        // The flag is set when a wait already reported the crash, so the same crash is not
        // reported twice.
        if (std::string ended = unexpected_web_process_ends(); !ended.empty()) ADD_FAILURE() << ended;
    }
    // The client is stopped first so its helpers see closed connections, then the service, and the
    // display last.
    client.stop();
    service.stop();
    display_.stop();
    // On failure the folder is kept for inspection. Otherwise remove_all is retried until it
    // reports no error, for at most 10 seconds.
    if (!HasFailure() && !dir.empty()) {
        // The client's web processes learn of its end from their closed
        // connections and may still write their caches into the folder a
        // moment after it ended.
        std::error_code error;
        EXPECT_TRUE(wait_until(
            [&] {
                fs::remove_all(dir, error);
                return !error;
            },
            kFolderGoneBound))
            << "waited for the test's folder " << dir << " to be removed: " << error.message();
    }
}

// Also resets the per-page counters, so the next snippet for each page is numbered 0 again.
void ClientFixture::forget_snippets() {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("cmd-")) fs::remove(entry.path());
    next_cmd.clear();
}

void ClientFixture::make_dir() {
    // An empty answer from `command -v` means the tool is missing, and the test is skipped.
    for (const char* tool : {"Xvfb", "openbox", "xprop"}) {
        if (run_capture({"sh", "-c", std::string("command -v ") + tool}).empty())
            GTEST_SKIP() << "needs " << tool << " for a display of the test's own";
    }
    // mkdtemp replaces the XXXXXX in place; canonical then resolves any symlinks in the path.
    std::string tmpl = "/tmp/varn-" + name_ + "-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << "cannot make " << tmpl << ": " << std::strerror(errno);
    dir = fs::canonical(tmpl);
    fs::create_directories(dir / "data");
    // An empty string from the display means it started.
    std::string failed = display_.start(dir);
    ASSERT_TRUE(failed.empty()) << failed;
}

// Port 0 lets the service pick free ports, which it announces on its first stdout line. Each
// attempt is abandoned when clients_on finds processes already using either port, and there are at
// most 5 attempts.
void ClientFixture::start_service(const std::vector<std::string>& extra) {
    std::string stray;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> argv = {VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/varn_service.py",
                                         "--port",         "0",
                                         "--frame-port",   "0",
                                         "--scenario-dir", dir.string(),
                                         "--cert",         VARN_TEST_CERT,
                                         "--key",          VARN_TEST_KEY};
        argv.insert(argv.end(), extra.begin(), extra.end());
        service = Child::spawn(argv, {}, dir / "service.out", dir / "service.err");
        std::istringstream ready;
        ASSERT_TRUE(wait_until(
            [&] {
                std::string out = read_file(dir / "service.out");
                // Waits for a whole first line so a partly written one is never parsed.
                if (out.find('\n') == std::string::npos) return false;
                ready.str(out);
                return true;
            },
            20s))
            << read_file(dir / "service.err");
        std::string word;
        // E.g. "ready 40123 40124\n" gives port 40123 and frame_port 40124.
        ready >> word >> port >> frame_port;
        ASSERT_TRUE(word == "ready" && port > 0 && frame_port > 0) << read_file(dir / "service.out");
        stray = clients_on({port, frame_port});
        if (stray.empty()) break;
        service.stop();
        service = Child();
    }
    // Reached with a non-empty stray only after all 5 attempts found clients on the ports.
    ASSERT_TRUE(stray.empty()) << "desktop clients of earlier runs poll every free port we got: " << stray;
    origin = "https://127.0.0.1:" + std::to_string(port);
    frame_origin = "https://127.0.0.1:" + std::to_string(frame_port);
}

// Keeping data, cache and config inside the test folder isolates each run, and the folder is
// removed with them; VARN_SERVICE_ORIGIN aims the client at the fake service.
std::map<std::string, std::string> ClientFixture::client_env() const {
    return {{"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"NO_AT_BRIDGE", "1"},
            {"VARN_SERVICE_ORIGIN", origin}};
}

// The tag names the client's .out/.err files and is recorded so the crash scan reads its stderr.
// The CoreDumpsAllowed object lives until spawn returns.
Child ClientFixture::start_client(const std::string& tag) {
    fs::create_directories(dir / "cores");
    client_tags_.push_back(tag);
    CoreDumpsAllowed cores;
    return Child::spawn({VARN_CLIENT}, client_env(), dir / (tag + ".out"), dir / (tag + ".err"), false, dir / "cores");
}

// Returns empty when ends were declared on purpose. Otherwise it returns every line matching
// kWebProcessEnded from each client's stderr, prefixed with its tag.
std::string ClientFixture::unexpected_web_process_end_lines() const {
    if (web_process_ends_on_purpose) return "";
    std::string said;
    for (const auto& tag : client_tags_) {
        for (const auto& line : lines_with(read_file(dir / (tag + ".err")), kWebProcessEnded))
            said += "  " + tag + ": " + line + "\n";
    }
    return said;
}

// Only the first call builds the full text and sets the flag. Later calls still return non-empty,
// so callers keep treating the crash as a reason to stop, but the text points back to the first
// report.
std::string ClientFixture::unexpected_web_process_ends() {
    const std::string said = unexpected_web_process_end_lines();
    if (said.empty()) return "";
    if (web_process_ends_reported_) return "a web process ended under the test (told above)";
    web_process_ends_reported_ = true;
    // The web process that crashed may still be writing its core.
    auto cores = [&] {
        auto files = core_files(dir);
        // helper_pids_ is filled by note_client_processes, so helpers that already died can still
        // be matched.
        for (auto& f : pattern_core_files(helper_pids_)) files.push_back(f);
        return files;
    };
    wait_until([&] { return !cores().empty(); }, 10s);
    std::string out = "a web process ended under the test and its page reloaded:\n" + said;
    for (const auto& tag : client_tags_) out += "--- " + tag + ".err:\n" + read_file(dir / (tag + ".err"));
    return out + "--- " + core_backtraces(dir, cores());
}

// Runs at most once a second. It adds the client's current children to a set that is never pruned.
void ClientFixture::note_client_processes() {
    const auto now = std::chrono::steady_clock::now();
    if (client.pid <= 0 || now - helper_pids_noted_ < 1s) return;
    helper_pids_noted_ = now;
    for (pid_t pid : children_of({client.pid})) helper_pids_.insert(pid);
}

std::string ClientFixture::screen_note(const std::string& label) {
    const fs::path shot = dir / (label + ".png");
    // `import` takes a root-window screenshot; if the file does not appear, the note says so.
    run_capture({"import", "-window", "root", shot.string()});
    return "focused window: \"" + active_title() +
           "\"; screen: " + (fs::exists(shot) ? shot.string() : "(no screenshot)");
}

std::string ClientFixture::service_request(const std::string& path, const std::optional<std::string>& post) const {
    // -k accepts the test certificate; -sS hides progress but keeps error messages.
    if (!post) return run_capture({"curl", "-ksS", origin + path});
    // --data-binary sends the body verbatim.
    return run_capture({"curl", "-ksS", "-X", "POST", "--data-binary", *post, origin + path});
}

// A delivery counts as a pulse only when result.error is an object whose code is "IN_PROGRESS";
// answers_delivered drops these.
bool is_progress_pulse(const Value& delivery) {
    const Value& result = delivery.contains("result") ? delivery["result"] : Value();
    return result.is_object() && result.contains("error") && result["error"].is_object() &&
           result["error"].value("code", "") == "IN_PROGRESS";
}

// An unparsable answer yields a null Value, which answers_delivered treats as no deliveries.
Value ClientFixture::relay_record() const {
    auto v = varn::json::parse(service_request("/__test/relay"));
    return v ? *v : Value();
}

std::vector<Value> ClientFixture::answers_delivered(const std::string& call_id) const {
    std::vector<Value> out;
    Value r = relay_record();
    if (!r.is_object()) return out;
    for (const auto& d : r["deliveries"])
        if (d.value("callId", "") == call_id && !is_progress_pulse(d)) out.push_back(d);
    return out;
}

// Keys are "taskId/callId"; a call without a result maps to null.
std::map<std::string, Value> ClientFixture::stored_results(const std::string& owner) {
    std::map<std::string, Value> out;
    Value tasks = value_of("main", "return await S.invoke('agent_task_snapshot', {owner: " + js(owner) + "});");
    if (!tasks.is_array()) return out;
    for (const auto& task : tasks) {
        const auto calls = task.find("calls");
        if (calls == task.end() || !calls->is_object()) continue;
        for (const auto& [id, call] : calls->items())
            out[task.value("id", "") + "/" + id] = call.value("result", Value());
    }
    return out;
}

// Overwrites granted-folders.json with exactly these folders, so a second call replaces the first
// list.
void ClientFixture::grant_folders(const std::vector<fs::path>& folders) {
    const fs::path app_data = dir / "data" / "app.varn.desktop";
    fs::create_directories(app_data);
    Value list = Value::array();
    for (const auto& folder : folders) list.push_back(folder.string());
    write_file(app_data / "granted-folders.json", list.dump());
}

// Because grant_folders replaces the list, this folder ends up the only one granted.
fs::path ClientFixture::granted_folder(const std::string& name) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    grant_folders({folder});
    return folder;
}

// Replaces SetUp's steps so the grant is on disk before the service starts. Returns an empty path
// when the test is skipped or failed fatally.
fs::path ClientFixture::set_up_with_granted_folder() {
    make_dir();
    if (IsSkipped() || HasFatalFailure()) return {};
    fs::path granted = granted_folder();
    start_service();
    return granted;
}

std::vector<Value> ClientFixture::reports() const {
    std::vector<Value> out;
    // Lines that do not parse, such as a half-written last line, are skipped.
    std::istringstream in(read_file(dir / "reports.jsonl"));
    for (std::string line; std::getline(in, line);) {
        auto v = varn::json::parse(line);
        if (v) out.push_back(*v);
    }
    return out;
}

// skip counts matches in file order: skip 1 returns the second matching report.
std::optional<Value> ClientFixture::find_report(const std::string& who, const std::string& t, std::size_t skip) const {
    for (const auto& r : reports()) {
        if (r.value("who", "") == who && r.value("t", "") == t) {
            if (skip == 0) return r;
            --skip;
        }
    }
    return std::nullopt;
}

Value ClientFixture::wait_report(const std::string& who, const std::string& t, std::chrono::milliseconds timeout,
                                 std::size_t skip) {
    return wait_report_unless(who, t, timeout, skip, [] { return std::string(); });
}

Value ClientFixture::wait_report_unless(const std::string& who, const std::string& t, std::chrono::milliseconds timeout,
                                        std::size_t skip, const std::function<std::string()>& lost) {
    // A timeout of 0 means step_timeout.
    if (timeout == 0ms) timeout = step_timeout;
    std::optional<Value> found;
    std::string why;
    wait_until(
        [&] {
            if ((found = find_report(who, t, skip))) return true;
            note_client_processes();
            // When a web process ended, its report ends the wait. Otherwise lost() decides whether
            // the report can no longer come; an empty string keeps waiting.
            why = unexpected_web_process_end_lines().empty() ? lost() : unexpected_web_process_ends();
            return !why.empty();
        },
        timeout);
    if (!found) {
        if (why.empty()) why = "none within " + std::to_string(timeout.count()) + " ms";
        ADD_FAILURE() << "no report " << t << " from " << who << ": " << why << "\nclient stderr:\n"
                      << read_file(dir / "client.err") << "\nreports:\n"
                      << read_file(dir / "reports.jsonl");
        return Value();
    }
    return *found;
}

// The && ensures n-- runs only for matching reports, so n counts matches: n 1 gives the second
// match's index.
std::optional<std::size_t> ClientFixture::report_index(const std::vector<Value>& all, const std::string& who,
                                                       const std::string& t, std::size_t n) const {
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].value("who", "") == who && all[i].value("t", "") == t && n-- == 0) return i;
    }
    return std::nullopt;
}

std::size_t ClientFixture::loads_of(const std::string& who) const {
    std::size_t n = 0;
    for (const auto& r : reports()) n += r.value("who", "") == who && r.value("t", "") == "loaded";
    return n;
}

void ClientFixture::run_then_reload(const std::string& who, const std::string& code) {
    // Loads counted before the step make wait_loaded wait for the load that follows the reload.
    const std::size_t loads = loads_of(who);
    const std::string tag = "act-" + std::to_string(next_eval++);
    // The act- report proves the snippet began before the reload dropped it.
    run_in(who, "await T.report({t: '" + tag + "'});\n" + code);
    ASSERT_TRUE(wait_report(who, tag).is_object()) << "the page " << who << " did not take the step";
    wait_loaded(who, loads);
}

// Writing to a .tmp file and renaming it means a reader never sees a partial snippet. Files are
// numbered per page: cmd-main-0.js, cmd-main-1.js, and so on.
void ClientFixture::run_in(const std::string& who, const std::string& code) {
    int n = next_cmd[who]++;
    auto tmp = dir / ("cmd-" + who + ".tmp");
    write_file(tmp, code);
    fs::rename(tmp, dir / ("cmd-" + who + "-" + std::to_string(n) + ".js"));
}

Value ClientFixture::eval(const std::string& who, const std::string& body, std::chrono::milliseconds timeout) {
    std::string tag = "ev-" + std::to_string(next_eval++);
    // The body runs inside an async function. It reports tag-run first, then tag with v (undefined
    // sent as null), or with err when it throws.
    run_in(who, "await T.report({t: '" + tag + "-run'});\ntry { const v = await (async () => {\n" + body +
                    "\n})(); await T.report({t: '" + tag +
                    "', v: v === undefined ? null : v}); } catch (e) { await T.report({t: '" + tag +
                    "', err: (e && e.message !== undefined) ? String(e.message) : e}); }");
    // A report sent just before the unload may still be on its way
    // when the new document has said it loaded: it gets a moment more.
    std::optional<std::chrono::steady_clock::time_point> reloaded_at;
    // Once a loaded report from this page follows tag-run, the wait gives 3 more seconds before
    // declaring the report lost.
    return wait_report_unless(who, tag, timeout, 0, [&]() -> std::string {
        const auto all = reports();
        const auto started = report_index(all, who, tag + "-run");
        if (!started) return "";
        bool reloaded = false;
        for (std::size_t i = *started + 1; i < all.size(); ++i)
            reloaded |= all[i].value("who", "") == who && all[i].value("t", "") == "loaded";
        if (!reloaded) return "";
        const auto now = std::chrono::steady_clock::now();
        // reloaded_at lives across polls, so the 3 seconds count from the first poll that saw the
        // reload.
        if (!reloaded_at) reloaded_at = now;
        if (now - *reloaded_at < 3s) return "";
        return "the page " + who + " loaded anew while it ran the snippet, so its report was lost";
    });
}

// Returns null on err or timeout; err also records a non-fatal failure.
Value ClientFixture::value_of(const std::string& who, const std::string& body, std::chrono::milliseconds timeout) {
    Value r = eval(who, body, timeout);
    EXPECT_FALSE(r.contains("err")) << r.dump();
    return r.is_object() && r.contains("v") ? r["v"] : Value();
}

void ClientFixture::connect_worker(const std::string& token, const std::string& owner) {
    // The page gives up after 25 s, before the 32 s wait here, so a missed status comes back as an
    // err report rather than a timeout.
    Value status = value_of("main",
                            "sessionStorage.setItem('qox_access_token', " + js(token) + R"();
          await T.until(() => window.__TARVO_AGENT_STATUS__ && window.__TARVO_AGENT_STATUS__.text === )" +
                                js(kWorkerConnected) + R"(, 25000);
          return window.__TARVO_AGENT_STATUS__ || null;)",
                            32s);
    ASSERT_TRUE(status.is_object()) << read_file(dir / "client.err");
    ASSERT_EQ(status.value("text", ""), kWorkerConnected) << status.dump();
    ASSERT_EQ(status.value("owner", ""), owner) << status.dump();
}

void ClientFixture::demo_sign_in() {
    ASSERT_NO_FATAL_FAILURE(run_then_reload("main", "document.getElementById('demo-sign-in').click();"));
}

void ClientFixture::start_demo_signed_in() {
    // Both the main and zorlet pages must report loaded before signing in.
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    ASSERT_NO_FATAL_FAILURE(demo_sign_in());
    Value connected = value_of(
        "main", when("window.__TARVO_AGENT_STATUS__ && window.__TARVO_AGENT_STATUS__.text === " + js(kWorkerConnected),
                     "true"));
    ASSERT_EQ(connected, Value(true)) << "the worker never registered";
}

// The scheme-handler entries in the test's XDG data and config folders make the script the default
// http/https handler. Each opened URL is logged with its time and then fetched with curl.
void ClientFixture::install_browser_stand_in() {
    fs::create_directories(dir / "data" / "applications");
    fs::create_directories(dir / "config");
    fs::path script = dir / "browser.sh";
    write_file(script, "#!/bin/sh\necho \"$1\" >> '" + (dir / "opened.txt").string() + "'\ndate +%s.%N >> '" +
                           (dir / "opened-at.txt").string() + "'\nexec curl -ksS -o /dev/null \"$1\"\n");
    // owner_all makes the script executable.
    fs::permissions(script, fs::perms::owner_all);
    write_file(dir / "data" / "applications" / "varn-road-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Road Browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=varn-road-browser.desktop\n"
               "x-scheme-handler/http=varn-road-browser.desktop\n");
}

// Polls the X helper until it names a window; returns the first line, or empty if none appeared
// within step_timeout.
std::string ClientFixture::window_of(const std::string& role, pid_t pid) {
    std::string id;
    wait_until(
        [&] {
            id = run_capture({VARN_X_HELPER, "find", role, std::to_string(pid)});
            return !id.empty();
        },
        step_timeout);
    return id.substr(0, id.find('\n'));
}

// skip lets a caller wait for a later load than the ones already counted.
void ClientFixture::wait_loaded(const std::string& who, std::size_t skip) {
    Value r = wait_report(who, "loaded", kPageTimeout, skip);
    // A client with no exit status shows -1.
    ASSERT_TRUE(r.is_object()) << "client exit: " << client.wait_exit(0ms).value_or(-1)
                               << "\nclient.out: " << read_file(dir / "client.out");
    ASSERT_EQ(r.value("shell", ""), "object") << r.dump();
    ASSERT_TRUE(r.value("desktop", false)) << r.dump();
}
// Only the exact output "1" counts as viewable.
bool ClientFixture::viewable(const std::string& id) { return run_capture({VARN_X_HELPER, "viewable", id}) == "1"; }

std::string ClientFixture::active_title() { return run_capture({VARN_X_HELPER, "active-title"}); }

// --clearmodifiers keeps held modifier keys from altering the combo.
void ClientFixture::keys(const std::string& combo) { run_capture({"xdotool", "key", "--clearmodifiers", combo}); }

}  // namespace varn::e2e
