// The demo as a newcomer takes it, where windows matter: what is in front of
// the user when the approval is asked while Zorlet (always on top) waits, a
// screenshot taken with Zorlet in front joining its conversation, the name
// the program shows the desktop, a second start, and a second `./run demo`
// beside a running one (tools/demo.sh with its own keyring and the WMS
// pairing). The fake service runs its demo pages; the windows are read from
// the window manager and the screen, and clicked with the real pointer.
#include "e2e/client_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 60s;
const char* const kApprovalTitle = "TARVO 请求执行本机操作";
const char* const kDialogFill = "12202D";  // the approval dialog's background
const char* const kFrameBlue = "43C8FF";   // the capture overlay's selection frame
const char* const kWmsConnected = "WMS 查询 V2.0.54 已连接，可交给 Tarvo 查询。";
const char* const kSignInFirst = "请先在 VARN 工作台登录。";

// The window in front: the topmost viewable one in the stacking order.
std::string top_title() { return run_capture({VARN_X_HELPER, "top-title"}); }

class DemoRoadE2E : public ClientFixture {
protected:
    DemoRoadE2E() : ClientFixture("demo-road", kStepTimeout) {}

    fs::path granted;

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        // Granted beforehand: the chooser's own road is the demo test's.
        granted = granted_folder("my folder");
        write_file(granted / "notes.txt", "演示笔记");
        start_service({"--demo"});
    }

    // Zorlet in front, brought up with the workspace's 打开 Zorlet button.
    std::string open_zorlet() {
        std::string id = window_of("zorlet", client.pid);
        value_of("main", "document.querySelector('[data-open-zorlet]').click(); return true;");
        EXPECT_TRUE(wait_until([&] { return viewable(id) && active_title() == kZorletTitle; }, kStepTimeout))
            << "Zorlet did not come up with the focus; active: " << active_title();
        return id;
    }

    // Moves a window and waits until the window manager has put it there.
    Rect place(const std::string& id, int x, int y) {
        Rect before = geometry(id), now;
        run_capture({"xdotool", "windowmove", id, std::to_string(x), std::to_string(y)});
        EXPECT_TRUE(wait_until(
            [&] {
                now = geometry(id);
                return now != before;
            },
            kStepTimeout))
            << "the window stayed at " << describe(before);
        return settled_geometry(id, kStepTimeout).place;
    }
};

// The task starts in Zorlet, which stays above every window; the approval is
// asked in the workspace. When it opens, the workspace is the window in
// front with the focus, Zorlet has stepped aside, and the dialog is painted
// on the screen (not left blank where Zorlet was); a real click on 允许本次
// answers it. With the answer Zorlet comes back, and the task completes.
TEST_F(DemoRoadE2E, ApprovalComesToTheFrontWhileZorletWaits) {
    ASSERT_NO_FATAL_FAILURE(start_demo_signed_in());
    const std::string main_id = window_of("main", client.pid);
    const std::string zorlet_id = open_zorlet();
    value_of("zorlet",
             "document.getElementById('goal').value = '在文件夹里运行一条命令'; "
             "document.getElementById('start').click(); return true;");

    // The allow button and a point of the dialog's own background, in the
    // page's coordinates, once the dialog is open.
    Value spots =
        value_of("main", when("[...document.querySelectorAll('dialog[open] h3')].some(h => h.textContent === " +
                                  js(kApprovalTitle) + ")",
                              R"((() => {
          const d = [...document.querySelectorAll('dialog[open]')].find(d => d.querySelector('h3'));
          const allow = [...d.querySelectorAll('button')].find(b => b.textContent === '允许本次');
          const a = allow.getBoundingClientRect(), r = d.getBoundingClientRect();
          return {allowX: a.left + a.width / 2, allowY: a.top + a.height / 2,
                  fillX: r.left + 10, fillY: r.top + r.height / 2};
        })())"));
    ASSERT_TRUE(spots.is_object()) << "no approval dialog opened";

    // The click below goes where the screen shows the button: only worth
    // making once the workspace is in front.
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout))
        << "the workspace did not take the focus for the approval; active: " << active_title();
    ASSERT_TRUE(wait_until([&] { return top_title() == kMainTitle; }, kStepTimeout))
        << "the workspace is not the window in front; in front: " << top_title();
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not step aside";
    EXPECT_EQ(value_of("zorlet", when("!document.getElementById('approval-needed').hidden", "true")), Value(true))
        << "Zorlet does not say that it waits for the approval";

    const Rect main_at = geometry(main_id);
    const int fill_x = main_at.x + static_cast<int>(spots["fillX"].get<double>());
    const int fill_y = main_at.y + static_cast<int>(spots["fillY"].get<double>());
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return (seen = screen_pixel(fill_x, fill_y)) == kDialogFill; }, kStepTimeout))
        << "the dialog is not on the screen at " << fill_x << "," << fill_y << ": " << seen;

    // The user's own click, where the screen shows the button, once the
    // dialog takes answers (the workspace in view for a moment).
    EXPECT_EQ(value_of("main", when("[...document.querySelectorAll('dialog[open] button')].some(b => b.textContent === "
                                    "'允许本次' && b.getAttribute('aria-disabled') === 'false')",
                                    "true")),
              Value(true))
        << "the dialog never took answers";
    const int allow_x = main_at.x + static_cast<int>(spots["allowX"].get<double>());
    const int allow_y = main_at.y + static_cast<int>(spots["allowY"].get<double>());
    run_capture({"xdotool", "mousemove", std::to_string(allow_x), std::to_string(allow_y), "click", "1"});

    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
    const std::string task_end = "document.querySelector('[data-task] [data-task-end]')";
    Value end = value_of(
        "zorlet", when(task_end + " && ['completed', 'failed'].includes(" + task_end + ".getAttribute('data-status'))",
                       "({status: " + task_end +
                           ".getAttribute('data-status'),"
                           " calls: [...document.querySelectorAll('[data-task] .call')].map(c => "
                           "c.getAttribute('data-state')),"
                           " waiting: !document.getElementById('approval-needed').hidden})"));
    ASSERT_TRUE(end.is_object()) << "the task did not end";
    EXPECT_EQ(end.value("status", ""), "completed") << end.dump();
    EXPECT_EQ(end["calls"], Value::array({"done", "done", "done"})) << end.dump();
    EXPECT_EQ(end.value("waiting", true), false) << end.dump();
    EXPECT_TRUE(wait_until([&] { return active_title() == kZorletTitle; }, kStepTimeout)) << active_title();
}

// With Zorlet in front (moved by the user away from the middle), Alt+Q opens
// the overlay; the picked window is copied, the page says so, and the image
// waits in the open conversation's composer as one PNG, unsent. Zorlet has
// the focus again, where the user had put it.
TEST_F(DemoRoadE2E, CaptureWithZorletInFrontJoinsTheConversation) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string zorlet_id = open_zorlet();
    const Rect placed = place(zorlet_id, 40, 30);
    const std::string capture_id = window_of("capture", client.pid);

    Value layout = value_of("zorlet", "return await S.invoke('get_capture_layout', {});");
    Value region;
    for (const auto& r : layout["regions"]) {
        if (r.value("title", "") == kZorletTitle) region = r;
    }
    ASSERT_TRUE(region.is_object()) << layout.dump();
    const int x = region["x"].get<int>(), y = region["y"].get<int>();
    const int w = region["width"].get<int>(), h = region["height"].get<int>();
    run_capture({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)});

    keys("alt+q");
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout)) << "no overlay";
    EXPECT_TRUE(wait_until([&] { return screen_pixel(x, y + h / 2) == kFrameBlue; }, kPageTimeout))
        << "the overlay does not frame Zorlet at " << x << "," << y + h / 2 << ": " << screen_pixel(x, y + h / 2)
        << "; Zorlet placed at " << describe(placed) << ", now at " << describe(geometry(zorlet_id)) << "; "
        << screen_note("overlay") << "; layout " << layout.dump();
    run_capture({"xdotool", "click", "1"});
    keys("Return");

    Value composer = value_of("zorlet", when("document.querySelectorAll('.varn-private-compose-v574 .attachment')"
                                             ".length > 0",
                                             R"(({
          n: document.querySelectorAll('.varn-private-compose-v574 .attachment').length,
          name: document.getElementById('attach').files[0].name,
          type: document.getElementById('attach').files[0].type,
          size: document.getElementById('attach').files[0].size,
          label: document.querySelector('.attachment span').textContent,
          note: document.getElementById('note').hidden ? '' : document.getElementById('note').textContent,
          sent: !!document.querySelector('[data-task]')
        }))"));
    ASSERT_TRUE(composer.is_object()) << "no attachment reached the composer";
    EXPECT_EQ(composer.value("n", 0), 1) << composer.dump();
    EXPECT_TRUE(std::regex_match(composer.value("name", ""), std::regex("截图-[0-9]+\\.png"))) << composer.dump();
    EXPECT_EQ(composer.value("type", ""), "image/png") << composer.dump();
    EXPECT_GT(composer.value("size", 0), 100) << composer.dump();
    EXPECT_NE(composer.value("label", "").find("未发送"), std::string::npos) << composer.dump();
    EXPECT_NE(composer.value("note", "").find("截图已复制到剪贴板"), std::string::npos) << composer.dump();
    EXPECT_FALSE(composer.value("sent", true)) << composer.dump();
    // The workspace says so too, in a note that leaves the account's place
    // in its header free.
    Value apart = value_of("main", when("!document.getElementById('note').hidden", R"((() => {
          const a = document.getElementById('account').getBoundingClientRect();
          const n = document.getElementById('note').getBoundingClientRect();
          return !(n.left < a.right && a.left < n.right && n.top < a.bottom && a.top < n.bottom);
        })())"));
    EXPECT_EQ(apart, Value(true)) << "the copy note covers the account";

    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kZorletTitle; }, kStepTimeout)) << active_title();
    // Zorlet is back where the user had put it, at its size.
    Rect now;
    EXPECT_TRUE(wait_until(
        [&] {
            now = geometry(zorlet_id);
            return now == placed;
        },
        kStepTimeout))
        << "Zorlet is at " << describe(now) << ", not where it was placed, " << describe(placed);
}

// At Zorlet's minimum size, with a screenshot waiting in the composer, the composer keeps to the lower part of the
// panel: the conversation above it stays in view. The goals to pick stand under the field as soon as Zorlet shows, and
// one click puts one in the field.
TEST_F(DemoRoadE2E, ZorletAtItsMinimumSizeKeepsTheConversationInView) {
    ASSERT_NO_FATAL_FAILURE(start_demo_signed_in());
    const std::string zorlet_id = open_zorlet();
    Value picks = value_of("zorlet", R"(return (() => {
        const picks = [...document.querySelectorAll('[data-goal]')];
        const shown = picks.filter(b => b.getBoundingClientRect().height > 0).map(b => b.textContent);
        picks[1].click();
        return {shown, field: document.getElementById('goal').value};
      })())");
    EXPECT_EQ(picks["shown"], Value::array({"列出我授权的文件夹", "读取文件夹里的一个文件", "在文件夹里运行一条命令"}))
        << picks.dump();
    EXPECT_EQ(picks.value("field", ""), "读取文件夹里的一个文件") << picks.dump();
    // A screenshot waiting in the composer, as the capture binding leaves it.
    value_of("zorlet", R"(
        const c = document.createElement('canvas'); c.width = 400; c.height = 300;
        const blob = await new Promise(r => c.toBlob(r, 'image/png'));
        const t = new DataTransfer(); t.items.add(new File([blob], 'shot.png', {type: 'image/png'}));
        const input = document.getElementById('attach'); input.files = t.files; input.onchange();
        return true;)");

    run_capture({"xdotool", "windowsize", zorlet_id, "620", "520"});
    Value sizes = value_of("zorlet", when("window.innerHeight <= 540 && window.innerWidth <= 640", R"(({
        view: window.innerHeight,
        composer: document.getElementById('composer').getBoundingClientRect().height
      }))"));
    ASSERT_TRUE(sizes.is_object()) << "Zorlet was not made small: " << describe(geometry(zorlet_id));
    EXPECT_LE(sizes["composer"].get<double>(), sizes["view"].get<double>() / 2) << sizes.dump();
}

// The program's name on the desktop is VARN, the class of its windows; the
// folder chooser's title says what it is for. A second start says on
// standard error that it woke the running one, and exits 0.
TEST_F(DemoRoadE2E, NamedVarnAndASecondStartSaysWhatItDid) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    const std::string main_id = window_of("main", client.pid);
    EXPECT_NE(run_capture({"xprop", "-id", main_id, "WM_CLASS"}).find("\"VARN\""), std::string::npos)
        << run_capture({"xprop", "-id", main_id, "WM_CLASS"});

    run_in("main", "const picked = await S.invoke('choose_folder', {}); T.report({t: 'chosen', picked});");
    EXPECT_TRUE(wait_until([&] { return active_title() == "选择要授权的文件夹"; }, kStepTimeout))
        << "the folder chooser is titled " << active_title();
    keys("Escape");
    EXPECT_TRUE(wait_report("main", "chosen")["picked"].is_null());

    Child second = start_client("second");
    auto code = second.wait_exit(kPageTimeout);
    ASSERT_TRUE(code.has_value()) << "the second start did not end";
    EXPECT_EQ(*code, 0);
    const std::string said = read_file(dir / "second.err");
    EXPECT_NE(said.find("VARN is already running"), std::string::npos) << said;
    EXPECT_NE(said.find((dir / "data" / "app.varn.desktop").string()), std::string::npos) << said;
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
}

// tools/demo.sh, as `./run demo` runs it, against this test's display and a
// data folder of its own. Its keyring is ready, so pairing the WMS program
// stores the credential without a prompt; the workspace and a freshly opened
// computer-access card then show the link without a click. A second demo
// on the same folder brings the first one's window back, says so, and
// leaves the first one's files as they were.
class DemoScriptE2E : public DemoRoadE2E {
protected:
    // The demo starts the WMS program's stand-in on its fixed port: runs on
    // this machine take turns on it. Declared first, so it goes last.
    WmsPortTurn wms_turn_;
    pid_t demo_group = -1;
    fs::path data;

    void SetUp() override {
        for (const char* tool : {"setsid", "flock", "dbus-run-session", "gnome-keyring-daemon"}) {
            if (run_capture({"sh", "-c", std::string("command -v ") + tool}).empty())
                GTEST_SKIP() << "the demo script needs " << tool;
        }
        make_dir();
        if (IsSkipped()) return;
        data = dir / "demo-data";
        fs::create_directories(data);
    }

    void TearDown() override {
        // The demo script, its bus, services and client are one process group.
        if (demo_group > 0) {
            kill(-demo_group, SIGTERM);
            Child c;
            c.pid = demo_group;
            if (!c.wait_exit(10s)) kill(-demo_group, SIGKILL);
            c.wait_exit(5s);
            wait_until([&] { return kill(-demo_group, 0) != 0; }, 10s);
        }
        DemoRoadE2E::TearDown();
    }

    // With `accessibility`, the client talks to the accessibility bus, as
    // it does on a user's desktop (and so brings that bus up).
    Child run_demo(const std::string& tag, bool accessibility = false) {
        const fs::path build = fs::path(VARN_CLIENT).parent_path().parent_path().parent_path();
        const fs::path certs = fs::path(VARN_TEST_CERT).parent_path();
        return Child::spawn({"/usr/bin/setsid", "/bin/bash", VARN_DEMO_SCRIPT, build.string(), certs.string()},
                            {{"VARN_DEMO_DATA", data.string()},
                             {"NO_AT_BRIDGE", accessibility ? "0" : "1"},
                             {"VARN_DEMO_SERVICE_ARGS", "--scenario-dir " + dir.string()}},
                            dir / (tag + ".out"), dir / (tag + ".err"));
    }

    // Starts the demo once this run has the WMS port's turn and the port is
    // free; `client_pid` is its client's, once "main" has loaded. The turn
    // is held until the demo has ended with the test.
    void start_demo(pid_t& client_pid, bool accessibility = false) {
        ASSERT_TRUE(wms_turn_.take()) << "another run's test kept the WMS port's turn longer than a test may run: "
                                      << wms_turn_.holder();
        ASSERT_TRUE(wait_until([] { return !port_open(17254); }, 120s)) << "something else listens on the WMS port";
        Child first = run_demo("demo", accessibility);
        ASSERT_GT(first.pid, 0);
        demo_group = first.pid;
        wait_loaded("main");
        ASSERT_TRUE(wait_until([&] { return (client_pid = demo_client()) > 0; }, kStepTimeout));
    }

    // The demo's client, found by its data folder.
    pid_t demo_client() const {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec).filename() != "varn-desktop" || ec) continue;
            std::string env = read_file(entry.path() / "environ");
            pid_t pid = std::atoi(entry.path().filename().c_str());
            if (process_alive(pid) && env.find("XDG_DATA_HOME=" + data.string() + '\0') != std::string::npos)
                return pid;
        }
        return -1;
    }

    // Signs in on the demo's workspace, pairs the WMS program in its card,
    // and waits until the workspace shows the link.
    void sign_in_and_pair() {
        ASSERT_NO_FATAL_FAILURE(demo_sign_in());
        Value paired = value_of("main", when("document.querySelector('.settings-grid [data-wms-code]')", R"((() => {
            const card = document.querySelector('.settings-grid .varn-desktop-settings-card');
            card.querySelector('[data-wms-code]').value = '12345678';
            card.querySelector('[data-wms-connect]').click();
            return true;
          })())"));
        ASSERT_EQ(paired, Value(true));
        Value line = value_of("main", when("document.querySelector('.settings-grid [data-wms-note]').textContent && "
                                           "document.getElementById('wms-state').textContent === '已连接'",
                                           "document.querySelector('.settings-grid [data-wms-note]').textContent"));
        EXPECT_EQ(line, Value(kWmsConnected))
            << "pairing did not finish (a keyring prompt?): " << read_file(data / "client.err");
    }

    // A JS expression: the section in which Zorlet shows the task `id`.
    static std::string task_section(const std::string& id) {
        return "[...document.querySelectorAll('[data-task]')].find(s => s.getAttribute('data-task') === " + js(id) +
               ")";
    }

    // Starts a task that runs a command from Zorlet's field; its id, once
    // Zorlet lists a task that is none of `before`.
    std::string start_task_in_zorlet(const std::vector<std::string>& before = {}) {
        Value known = Value::array();
        for (const auto& id : before) known.push_back(id);
        value_of("zorlet",
                 "document.getElementById('goal').value = '在文件夹里运行一条命令'; "
                 "document.getElementById('start').click(); return true;");
        Value id = value_of("zorlet", when("[...document.querySelectorAll('[data-task]')].some(s => !" + known.dump() +
                                               ".includes(s.getAttribute('data-task')))",
                                           "[...document.querySelectorAll('[data-task]')].map(s => "
                                           "s.getAttribute('data-task')).find(id => !" +
                                               known.dump() + ".includes(id))"));
        EXPECT_TRUE(id.is_string()) << "Zorlet never listed the task";
        return id.is_string() ? id.get<std::string>() : "";
    }

    // Whether the workspace asks about the task `task`, within the step time.
    bool asked_about(const std::string& task) {
        return value_of("main",
                        when("[...document.querySelectorAll('dialog[open]')].some(d => d.querySelector('h3') && "
                             "d.querySelector('h3').textContent === " +
                                 js(kApprovalTitle) + " && d.textContent.includes(" + js("所属任务：" + task) + "))",
                             "true")) == Value(true);
    }

    // The ids of the tasks Zorlet lists, once it lists all of `ids`.
    Value listed_tasks(const std::vector<std::string>& ids) {
        Value all = Value::array();
        for (const auto& id : ids) all.push_back(id);
        return value_of("zorlet",
                        when(all.dump() + ".every(id => document.querySelector('[data-task=\"' + id + '\"]'))",
                             "[...document.querySelectorAll('[data-task]')].map(s => "
                             "s.getAttribute('data-task'))"));
    }
};

// Signing out and in again is the same demo account: its pairing stays,
// and Zorlet says to sign in only while nobody is signed in.
TEST_F(DemoScriptE2E, SignOutAndInKeepsThePairingAndZorletFollows) {
    pid_t client_pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_demo(client_pid));
    wait_loaded("zorlet");
    ASSERT_NO_FATAL_FAILURE(sign_in_and_pair());
    const Value account = value_of("main", "return document.getElementById('account').textContent;");
    const std::string zorlet_line = "return document.getElementById('message').textContent;";
    EXPECT_EQ(value_of("zorlet", zorlet_line), Value("")) << "Zorlet asks for a sign-in while signed in";

    ASSERT_NO_FATAL_FAILURE(run_then_reload("main", "document.getElementById('sign-out').click();"));
    EXPECT_EQ(
        value_of("zorlet", when("document.getElementById('message').textContent === " + js(kSignInFirst), "true")),
        Value(true))
        << "Zorlet did not follow the sign-out: " << value_of("zorlet", zorlet_line).dump();

    ASSERT_NO_FATAL_FAILURE(demo_sign_in());
    EXPECT_EQ(value_of("main", when("document.getElementById('account').className === 'ok'",
                                    "document.getElementById('account').textContent")),
              account)
        << "the sign-in gave another account";
    Value state = value_of("main", when("!['', '正在检查…'].includes(document.getElementById('wms-state').textContent)",
                                        "document.getElementById('wms-state').textContent"));
    EXPECT_EQ(state, Value("已连接")) << "the pairing was lost with the sign-out";
    EXPECT_EQ(value_of("zorlet", when("document.getElementById('message').textContent === ''", "true")), Value(true))
        << "Zorlet still says: " << value_of("zorlet", zorlet_line).dump();
}

TEST_F(DemoScriptE2E, KeyringReadyAndASecondDemoLeavesTheFirstAlone) {
    pid_t client_pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_demo(client_pid));
    wait_loaded("zorlet");

    // Sign in, pair in the workspace's own card, and see the link.
    ASSERT_NO_FATAL_FAILURE(sign_in_and_pair());
    Value opened = value_of("main", "document.querySelector('[data-desktop-access]').click();\n" +
                                        when("document.querySelector('dialog[open] [data-wms-note]') && "
                                             "document.querySelector('dialog[open] [data-wms-note]').textContent",
                                             "document.querySelector('dialog[open] [data-wms-note]').textContent"));
    EXPECT_EQ(opened, Value(kWmsConnected)) << "the opened card does not show the link";

    // The first demo's files, as a second start must leave them.
    const std::string main_id = window_of("main", client_pid);
    ASSERT_FALSE(main_id.empty());
    // The running programs may still add to their logs; a second demo must
    // not start them over.
    std::map<std::string, std::string> files;
    for (const char* name : {"client.err", "fake-service.ready", "fake-service.err", "demo.info"}) {
        ASSERT_TRUE(fs::exists(data / name)) << name;
        files[name] = read_file(data / name);
    }
    run_capture({VARN_X_HELPER, "iconify", main_id});
    ASSERT_TRUE(wait_until([&] { return !viewable(main_id); }, kStepTimeout));

    Child second = run_demo("second");
    auto code = second.wait_exit(kPageTimeout);
    ASSERT_TRUE(code.has_value()) << "the second demo did not end";
    EXPECT_EQ(*code, 0) << read_file(dir / "second.err");
    const std::string said = read_file(dir / "second.out");
    EXPECT_NE(said.find("a demo is already running"), std::string::npos) << said;
    EXPECT_NE(said.find("brought its VARN window forward"), std::string::npos) << said;
    EXPECT_TRUE(wait_until([&] { return viewable(main_id); }, kStepTimeout)) << "the first demo's window stayed down";
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    for (const auto& [name, text] : files) {
        std::string now = read_file(data / name);
        EXPECT_EQ(now.substr(0, text.size()), text) << name << " was written over:\n" << now;
    }
    EXPECT_EQ(read_file(data / "demo.info"), files["demo.info"]);
    EXPECT_TRUE(process_alive(client_pid)) << "the first demo's client ended";
    EXPECT_EQ(demo_client(), client_pid) << "a second client runs on the demo's folder";
}

// A second demo beside the first (a data folder of its own) finds the WMS
// program's one port taken by the first demo's and says, in one line, that it
// uses that one and whose it is.
TEST_F(DemoScriptE2E, ASecondDemoBesideTheFirstSaysWhichWmsProgramItUses) {
    pid_t client_pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_demo(client_pid));
    ASSERT_TRUE(wait_until([] { return port_open(17254); }, kStepTimeout)) << "the first demo's WMS program is not up";

    const fs::path beside = dir / "demo-data-beside";
    fs::create_directories(beside);
    const fs::path build = fs::path(VARN_CLIENT).parent_path().parent_path().parent_path();
    Child second = Child::spawn({"/usr/bin/setsid", "/bin/bash", VARN_DEMO_SCRIPT, build.string(),
                                 fs::path(VARN_TEST_CERT).parent_path().string()},
                                {{"VARN_DEMO_DATA", beside.string()}, {"NO_AT_BRIDGE", "1"}}, dir / "beside.out",
                                dir / "beside.err");
    ASSERT_GT(second.pid, 0);
    auto said = [&] { return read_file(dir / "beside.out"); };
    const bool told =
        wait_until([&] { return said().find("demo: starting the client") != std::string::npos; }, kStepTimeout);
    kill(-second.pid, SIGTERM);
    if (!second.wait_exit(10s)) kill(-second.pid, SIGKILL);
    second.wait_exit(5s);
    ASSERT_TRUE(told) << "the second demo did not come up: " << said() << read_file(dir / "beside.err");

    std::vector<std::string> wms_lines;
    std::istringstream lines(said());
    for (std::string line; std::getline(lines, line);)
        if (line.find("WMS") != std::string::npos) wms_lines.push_back(line);
    ASSERT_EQ(wms_lines.size(), 1u) << said();
    EXPECT_NE(wms_lines[0].find("uses the one there: the fake WMS program of the demo in " + data.string()),
              std::string::npos)
        << wms_lines[0];
    EXPECT_TRUE(process_alive(client_pid)) << "the first demo's client ended";
    EXPECT_TRUE(port_open(17254)) << "the first demo's WMS program ended";
}

// The demo's WMS program keeps its pairing in the demo's data folder, as the
// client keeps the credential: a demo closed and started again is still
// paired, and its workspace says so without a new pairing.
TEST_F(DemoScriptE2E, APairedDemoStaysPairedWhenStartedAgain) {
    pid_t client_pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_demo(client_pid));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_pair());
    const Value token = value_of("main", "return localStorage.getItem('qox_access_token');");
    ASSERT_TRUE(token.is_string()) << token.dump();

    // Closing the workspace ends the demo, its services with it.
    const std::string main_id = window_of("main", client_pid);
    run_capture({VARN_X_HELPER, "close", main_id});
    Child first;
    first.pid = demo_group;
    ASSERT_TRUE(first.wait_exit(kStepTimeout).has_value()) << "the demo did not end with its window";
    demo_group = -1;
    ASSERT_TRUE(wait_until([] { return !port_open(17254); }, kStepTimeout)) << "the demo's WMS program lives on";

    // The pages of the next demo start over with the snippets.
    forget_snippets();
    const std::size_t loads = loads_of("main");
    Child again = run_demo("again");
    ASSERT_GT(again.pid, 0);
    demo_group = again.pid;
    wait_loaded("main", loads);
    // Signed in still; should the demo have moved to other ports, its origin
    // differs, and the sign-in is put back as it was.
    run_then_reload("main", "localStorage.setItem('qox_access_token', " + token.dump() + "); location.reload();");
    Value state = value_of("main", when("!['', '正在检查…'].includes(document.getElementById('wms-state').textContent)",
                                        "document.getElementById('wms-state').textContent"));
    EXPECT_EQ(state, Value("已连接")) << "the restarted demo is not paired; fake WMS: "
                                      << read_file(data / "fake-wms.err");
}

// The demo closed while a task's question waited and a second task waited
// behind it, as a user may close it: started again, the demo asks that
// question again, and Zorlet lists both tasks as they were (not tasks of a
// new count), also after a sign-out and a sign-in; the answer then given
// completes the task.
TEST_F(DemoScriptE2E, AQuestionWaitingAtTheCloseIsAskedAgainWhenTheDemoStartsAgain) {
    const fs::path folder = dir / "my folder";
    fs::create_directories(folder);
    write_file(folder / "notes.txt", "演示笔记");
    fs::create_directories(data / "app.varn.desktop");
    write_file(data / "app.varn.desktop" / "granted-folders.json", Value::array({folder.string()}).dump());

    pid_t client_pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_demo(client_pid));
    wait_loaded("zorlet");
    ASSERT_NO_FATAL_FAILURE(demo_sign_in());
    const std::string first = start_task_in_zorlet();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(asked_about(first)) << "the question was never asked; " << screen_note("not-asked");
    const std::string second = start_task_in_zorlet({first});
    ASSERT_FALSE(second.empty());
    const Value token = value_of("main", "return localStorage.getItem('qox_access_token');");
    ASSERT_TRUE(token.is_string()) << token.dump();

    // Closing the workspace ends the demo, its service with it.
    run_capture({VARN_X_HELPER, "close", window_of("main", client_pid)});
    Child first_demo;
    first_demo.pid = demo_group;
    ASSERT_TRUE(first_demo.wait_exit(kStepTimeout).has_value()) << "the demo did not end with its window";
    demo_group = -1;

    forget_snippets();
    const std::size_t main_loads = loads_of("main"), zorlet_loads = loads_of("zorlet");
    Child again = run_demo("again");
    ASSERT_GT(again.pid, 0);
    demo_group = again.pid;
    wait_loaded("main", main_loads);
    wait_loaded("zorlet", zorlet_loads);
    // Should the demo have moved to other ports, its origin differs, and
    // the sign-in is put back as it was.
    if (value_of("main", "return localStorage.getItem('qox_access_token');") != token)
        run_then_reload("main", "localStorage.setItem('qox_access_token', " + token.dump() + "); location.reload();");

    EXPECT_TRUE(asked_about(first)) << "the question waiting at the close was not asked again; "
                                    << screen_note("not-asked-again")
                                    << "; service: " << read_file(data / "fake-service.err");
    EXPECT_EQ(listed_tasks({first, second}), Value::array({first, second}))
        << "Zorlet does not list the tasks started before the demo ended";

    ASSERT_NO_FATAL_FAILURE(run_then_reload("main", "document.getElementById('sign-out').click();"));
    ASSERT_NO_FATAL_FAILURE(demo_sign_in());
    EXPECT_EQ(listed_tasks({first, second}), Value::array({first, second}))
        << "Zorlet does not list the earlier tasks after a sign-out and a sign-in";
    ASSERT_TRUE(asked_about(first)) << "the question was not asked after the sign-in";
    Value allowed =
        value_of("main", when("[...document.querySelectorAll('dialog[open] button')].find(b => "
                              "b.textContent === '允许本次' && b.getAttribute('aria-disabled') === 'false')",
                              "([...document.querySelectorAll('dialog[open] button')].find(b => "
                              "b.textContent === '允许本次').click(), true)"));
    ASSERT_EQ(allowed, Value(true)) << "the approval never took an answer";
    const std::string end = "(" + task_section(first) + " || document).querySelector('[data-task-end]')";
    EXPECT_EQ(
        value_of("zorlet", when(end + " && ['completed', 'failed'].includes(" + end + ".getAttribute('data-status'))",
                                end + ".getAttribute('data-status')")),
        Value("completed"));
}

// The processes the demo started, and what they started in turn, still
// running: each carries the demo's data folder in its environment. One line
// each, its id and command line.
std::vector<std::string> processes_of_demo(const fs::path& data) {
    std::vector<std::string> out;
    const std::string mark = "VARN_DEMO_DATA=" + data.string() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        if (("\0" + read_file(entry.path() / "environ")).find("\0" + mark) == std::string::npos) continue;
        std::string command = read_file(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (!command.empty()) out.push_back(name + " " + command);
    }
    return out;
}

std::string lines(const std::vector<std::string>& all) {
    std::string out;
    for (const auto& l : all) out += l + "\n";
    return out;
}

// The demo as a user runs it, whose desktop asks programs for their
// accessibility: the client brings up the accessibility bus (its launcher,
// its own dbus-daemon, the registry) on the demo's session bus. However the
// user ends the demo (closing the workspace, Ctrl+C in its terminal, closing
// that terminal), it ends everything it started, that bus included, which
// once stayed behind for good.
enum class DemoEnd { close_window, interrupt, hang_up };

class DemoEndE2E : public DemoScriptE2E, public ::testing::WithParamInterface<DemoEnd> {};

TEST_P(DemoEndE2E, EndingTheDemoLeavesNothingOfItRunning) {
    pid_t client_pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_demo(client_pid, true));
    const auto accessibility_bus = [&] {
        std::vector<std::string> found;
        for (const auto& l : processes_of_demo(data))
            if (l.find("at-spi") != std::string::npos || l.find("accessibility.conf") != std::string::npos)
                found.push_back(l);
        return found;
    };
    ASSERT_TRUE(wait_until([&] { return accessibility_bus().size() >= 2; }, kStepTimeout))
        << "the client brought up no accessibility bus:\n"
        << lines(processes_of_demo(data));
    const std::string main_id = window_of("main", client_pid);
    ASSERT_FALSE(main_id.empty());
    // The terminal sends its signals to the demo's whole process group.
    if (GetParam() == DemoEnd::close_window) run_capture({VARN_X_HELPER, "close", main_id});
    if (GetParam() == DemoEnd::interrupt) kill(-demo_group, SIGINT);
    if (GetParam() == DemoEnd::hang_up) kill(-demo_group, SIGHUP);
    Child demo;
    demo.pid = demo_group;
    ASSERT_TRUE(demo.wait_exit(kStepTimeout).has_value()) << "the demo did not end";
    demo_group = -1;
    std::vector<std::string> left;
    EXPECT_TRUE(wait_until(
        [&] {
            left = processes_of_demo(data);
            return left.empty();
        },
        20s))
        << "still running 20 s after the demo ended:\n"
        << lines(left);
    // Whatever is left ends with the test, not with the machine.
    for (const auto& l : left) kill(std::atoi(l.c_str()), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Ways, DemoEndE2E,
                         ::testing::Values(DemoEnd::close_window, DemoEnd::interrupt, DemoEnd::hang_up),
                         [](const ::testing::TestParamInfo<DemoEnd>& info) {
                             switch (info.param) {
                                 case DemoEnd::close_window:
                                     return std::string("ClosingTheWorkspace");
                                 case DemoEnd::interrupt:
                                     return std::string("CtrlCInItsTerminal");
                                 case DemoEnd::hang_up:
                                     return std::string("ClosingItsTerminal");
                             }
                             return std::string();
                         });

// The README's road in a fresh copy of the tree, in its order: `./run demo`
// builds the program and starts the demo, which signs in and pairs; a second
// `./run demo` says that one runs; `./run build` after it builds in the same
// folder and, with the tests built, ends at once. The copy's build folder is
// this test build (so nothing is compiled twice), taken as `./run` takes a
// folder it configured itself.
class ReadmeRoadE2E : public DemoScriptE2E {
protected:
    fs::path tree;  // the fresh copy
    fs::path build;

    void SetUp() override {
        DemoScriptE2E::SetUp();
        if (IsSkipped()) return;
        build = fs::path(VARN_CLIENT).parent_path().parent_path().parent_path();
        // `./run build` there must find nothing to do, or it would build
        // under the tests that run from it. The build files are read under
        // another name: under their own, a dry run stops at re-checking the
        // source folders, which it cannot do without running, and so never
        // says whether anything is left to build. (A source file added since
        // the build is not seen; one changed is.)
        const fs::path as_built = dir / "as-built.ninja";
        fs::copy_file(build / "build.ninja", as_built);
        const std::string pending = run_capture({"ninja", "-C", build.string(), "-f", as_built.string(), "-n"});
        if (pending.find("no work to do") == std::string::npos)
            GTEST_SKIP() << "the test build is not up to date; this road runs on a built tree";
        const fs::path source = fs::path(VARN_DEMO_SCRIPT).parent_path().parent_path();
        tree = dir / "tree";
        fs::create_directories(tree / "build");
        const std::string copy = "git -C '" + source.string() + "' ls-files -z | tar -C '" + source.string() +
                                 "' --null -T - -cf - | tar -C '" + tree.string() + "' -xf -";
        ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
        fs::create_directory_symlink(build, tree / "build" / "test");
        fs::create_directory_symlink(fs::path(VARN_TEST_CERT).parent_path(), tree / "build" / "certs");
        data = tree / "build" / "demo-data";
    }

    Child run_step(const std::string& what, const std::string& tag) {
        return Child::spawn(
            {"/usr/bin/setsid", "/bin/bash", (tree / "run").string(), what},
            {{"NO_AT_BRIDGE", "1"}, {"VARN_JOBS", "1"}, {"VARN_DEMO_SERVICE_ARGS", "--scenario-dir " + dir.string()}},
            dir / (tag + ".out"), dir / (tag + ".err"), false, tree);
    }
};

TEST_F(ReadmeRoadE2E, DemoThenBuildInAFreshTree) {
    ASSERT_TRUE(wms_turn_.take()) << "another run's test kept the WMS port's turn longer than a test may run: "
                                  << wms_turn_.holder();
    ASSERT_TRUE(wait_until([] { return !port_open(17254); }, 120s)) << "something else listens on the WMS port";
    Child demo = run_step("demo", "demo");
    ASSERT_GT(demo.pid, 0);
    demo_group = demo.pid;
    wait_loaded("main");
    pid_t client_pid = -1;
    ASSERT_TRUE(wait_until([&] { return (client_pid = demo_client()) > 0; }, kStepTimeout));
    const std::string demo_said = read_file(dir / "demo.out");
    EXPECT_NE(demo_said.find("build build/test: the program only"), std::string::npos) << demo_said;
    EXPECT_NE(demo_said.find("build build/test: up to date, nothing to build"), std::string::npos) << demo_said;
    EXPECT_EQ(demo_said.find("configure"), std::string::npos) << demo_said;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_pair());

    Child again = run_step("demo", "again");
    auto again_code = again.wait_exit(kPageTimeout);
    ASSERT_TRUE(again_code.has_value()) << "the second ./run demo did not end";
    EXPECT_EQ(*again_code, 0) << read_file(dir / "again.err");
    EXPECT_NE(read_file(dir / "again.out").find("a demo is already running"), std::string::npos)
        << read_file(dir / "again.out");

    Child built = run_step("build", "build");
    auto built_code = built.wait_exit(kStepTimeout);
    ASSERT_TRUE(built_code.has_value()) << "./run build did not end at once: " << read_file(dir / "build.out");
    EXPECT_EQ(*built_code, 0) << read_file(dir / "build.err");
    const std::string build_said = read_file(dir / "build.out");
    EXPECT_NE(build_said.find("build build/test: the program (the one ./run demo runs) and every test"),
              std::string::npos)
        << build_said;
    EXPECT_NE(build_said.find("build build/test: up to date, nothing to build"), std::string::npos) << build_said;
    EXPECT_EQ(build_said.find("configure"), std::string::npos) << build_said;
    EXPECT_TRUE(process_alive(client_pid)) << "the demo ended under ./run build";
}

}  // namespace
