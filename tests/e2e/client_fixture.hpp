#pragma once
// What every end-to-end test needs: the real client under the test X server,
// the loopback fake VARN service on free ports that it picks itself, the
// client pointed at that service through the environment, and the page
// snippets and reports through which the tests talk to the pages.
//
// Each fixture has ports of its own, so test runs on one machine (two clones,
// two engineers) do not meet on the service. A client left running by an
// earlier run would still poll whatever port it was given; should the system
// hand that port to us again, the fixture picks other ports.
//
// Its parts: processes.hpp (children, helpers' output, waiting),
// private_display.hpp (the test's own X display and the screen),
// core_dumps.hpp (the core dumps of a web process that ended); all are
// built once into the e2e support library.
#include "e2e/core_dumps.hpp"
#include "e2e/private_display.hpp"
#include "e2e/processes.hpp"
#include "json/json.hpp"
#include "service_settings.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::json::Value;
using varn::testing::read_file;

inline constexpr auto kPageTimeout = 60s;  // a cold WebKit start can take a while
inline const char* const kMainTitle = "VARN · 联网桌面测试版";
inline const char* const kZorletTitle = "Zorlet · VARN";

void write_file(const fs::path& p, const std::string& text);

std::size_t line_count(const fs::path& p);

// A JS string literal for `s`.
std::string js(const std::string& s);

// What the desktop worker's status says once it is connected.
inline constexpr const char* kWorkerConnected = "本机桌面执行端已连接";

// Whether a delivery on the fake relay is the worker's progress pulse ("in
// progress", every 15 s while a call or its question waits) rather than an
// answer: a test that counts a call's answers leaves these out.
bool is_progress_pulse(const Value& delivery);

// What the client prints when a page's web process ended and the window
// reloads its page.
inline constexpr const char* kWebProcessEnded = "web process ended";

class ClientFixture : public ::testing::Test {
protected:
    // `name` tells the test's temporary folder apart: /tmp/varn-NAME-e2e.*
    explicit ClientFixture(std::string name, std::chrono::milliseconds step = 20s)
        : name_(std::move(name)), step_timeout(step) {}
    // Whatever a test's own tear-down left running ends before its display.
    ~ClientFixture() override {
        client.stop();
        service.stop();
    }

    fs::path dir;
    Child service;
    Child client;
    std::map<std::string, int> next_cmd;
    int next_eval = 0;
    const std::string name_;
    const std::chrono::milliseconds step_timeout;
    PrivateDisplay display_;
    std::vector<std::string> client_tags_;  // of the clients started, for their standard error
    bool web_process_ends_reported_ = false;
    std::set<pid_t> helper_pids_;  // processes the clients started, seen so far
    std::chrono::steady_clock::time_point helper_pids_noted_{};
    // The fake service: its origin (the client's), and a second origin of the
    // same host for frames.
    int port = 0;
    int frame_port = 0;
    std::string origin;
    std::string frame_origin;

    void SetUp() override;
    void TearDown() override;

    // The test's own folder (the scenario directory of the fake service) and
    // its own X display. Kept after a failure, for its logs.
    void make_dir();

    // A client started next has new pages, which count their snippets
    // afresh: the snippets left for the old ones go.
    void forget_snippets();

    // Starts the fake service on two free ports (it binds port 0 and says
    // which it got), with `extra` arguments.
    void start_service(const std::vector<std::string>& extra = {});

    // The reports of the frame page served on `p` come from this page name.
    static std::string frame_who(int p) { return "frame-" + std::to_string(p); }

    // The client's data, cache and settings (WebKit's disk cache, GTK's
    // file chooser settings) are the test's own: tests running side by side,
    // here or in another run on the machine, never share them.
    virtual std::map<std::string, std::string> client_env() const;

    // The client runs in the folder "cores" of the test's folder, where its
    // core dumps and those of its web processes land (the kernel's core
    // pattern here is a plain file name, taken relative to that folder).
    Child start_client(const std::string& tag = "client");

    // A test that ends the web process on purpose (a redirect to a file:
    // address does) says so; any other end of a web process fails the test.
    bool web_process_ends_on_purpose = false;

    // The clients' lines saying that a web process ended, unless the test
    // ends it on purpose.
    std::string unexpected_web_process_end_lines() const;

    // Empty, or why the web process ending under the test fails it: the
    // client's lines about it, its whole standard error and the backtraces
    // of the core dumps kept. Told in full once; later it only says so.
    std::string unexpected_web_process_ends();

    // Notes the processes the client has started (its web and network
    // processes), now and then, so that their core dumps can be told from
    // other programs' where the core pattern puts them all in one folder.
    void note_client_processes();

    // Saves what the screen shows beside the test's log and says where,
    // with the title of the focused window: for a step that did not take.
    std::string screen_note(const std::string& label);

    // A request to the fake service (its test hooks), as curl prints the answer.
    std::string service_request(const std::string& path, const std::optional<std::string>& post = std::nullopt) const;
    // The fake relay's record of the jobs it leased and the deliveries it got.
    Value relay_record() const;
    // The answers the fake relay got for the call `call_id` so far, the
    // worker's progress pulses left out.
    std::vector<Value> answers_delivered(const std::string& call_id) const;
    // The result the program keeps of each call of `owner`'s tasks, by
    // "task/call", as "main" reads its task snapshot.
    std::map<std::string, Value> stored_results(const std::string& owner);

    // Grants `folders` as the client finds them at its next start (its data
    // folder's grant file).
    void grant_folders(const std::vector<fs::path>& folders);
    // A new folder `name` in the test's folder, granted so; its path.
    fs::path granted_folder(const std::string& name = "granted");
    // The set-up of a test whose commands work in a granted folder: the
    // test's folder, the folder "granted" granted, and the fake service
    // started. The granted folder's path; empty when the test is skipped.
    fs::path set_up_with_granted_folder();

    std::vector<Value> reports() const;

    // The first report of type `t` from `who` (after `skip` such reports).
    std::optional<Value> find_report(const std::string& who, const std::string& t, std::size_t skip = 0) const;

    // Waits `timeout` (0: the fixture's step time) for that report.
    // A web process that ends meanwhile (unless the test ends it on
    // purpose) fails the wait at once, saying so.
    Value wait_report(const std::string& who, const std::string& t, std::chrono::milliseconds timeout = 0ms,
                      std::size_t skip = 0);

    // The same; `lost` names a reason the report can no longer come (empty
    // while it still can), which ends the wait as a failure.
    Value wait_report_unless(const std::string& who, const std::string& t, std::chrono::milliseconds timeout,
                             std::size_t skip, const std::function<std::string()>& lost);

    // The position in the reports of the `n`th (from 0) report of type `t`
    // from `who`, if there is one.
    std::optional<std::size_t> report_index(const std::vector<Value>& all, const std::string& who, const std::string& t,
                                            std::size_t n = 0) const;

    // How many times the page `who` has loaded so far.
    std::size_t loads_of(const std::string& who) const;

    // Runs `code` in the page `who`, which makes that page load anew (a
    // sign-in that reloads, a step to another address), and waits for the
    // new load. The page says it is about to run it first, so no report
    // races the unload.
    void run_then_reload(const std::string& who, const std::string& code);

    // Leaves a snippet for the page `who` (the body of an async function of T, S).
    void run_in(const std::string& who, const std::string& code);

    // Runs `body` (an async function body) in the page `who`; the report holds
    // its value as "v" or its failure text as "err". A body that waits
    // for a condition waits with T.until (tests/fakes/varn_service.py).
    // A page that loads anew while the snippet runs (its document gone, and
    // the new one going on with the next snippet) fails the wait at once,
    // saying so, instead of waiting out the time for a report that cannot
    // come.
    Value eval(const std::string& who, const std::string& body, std::chrono::milliseconds timeout = 0ms);

    // A snippet that waits in the page until `test` (a JS expression) holds,
    // then yields `value` (null when it never held).
    static std::string when(const std::string& test, const std::string& value) {
        return "return (await T.until(() => (" + test + "), 50000)) ? (" + value + ") : null;";
    }

    // The value of `body`, failing the test when it threw.
    Value value_of(const std::string& who, const std::string& body, std::chrono::milliseconds timeout = 0ms);

    // Signs "main" in with the service token `token`; the desktop worker
    // registers and must report itself connected, for the account `owner`.
    void connect_worker(const std::string& token, const std::string& owner);

    // The demo service's sign-in on "main" (the page loads anew, signed in).
    void demo_sign_in();
    // Starts the client against the demo service, waits for its pages, signs
    // in and waits until the desktop worker says it is connected.
    void start_demo_signed_in();

    // The system browser, as GIO finds it: the default handler of https and
    // http URLs is a script that records the address (in opened.txt) and the
    // time it started (in opened-at.txt), and fetches it. The client needs XDG_CONFIG_HOME set to the test's config.
    void install_browser_stand_in();

    // The X window of the role `role` of the client `pid`, waited for.
    std::string window_of(const std::string& role, pid_t pid);

    bool viewable(const std::string& id);
    std::string active_title();
    void keys(const std::string& combo);

    // Waits for the page `who` to load (the load after `skip` loads), with
    // the page interface present.
    void wait_loaded(const std::string& who, std::size_t skip = 0);
};

}  // namespace varn::e2e
