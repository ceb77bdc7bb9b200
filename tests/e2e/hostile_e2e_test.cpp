// What a hostile page of the service can do besides the command bridge, run
// by pages of the loopback fake service inside the real client: downloads,
// service workers, the cloud bridge's origin, bursts of outside opens and
// of screenshot previews, the web data on disk, page events the overlay
// trusts, redirects out of the service origin, the program's dialogs and
// prints asked by a frame of another origin, the keyboard of another
// program, a page that keeps asking, and links dropped on a window. Each
// test asserts the state after the attack (and, where it matters, after a
// restart).
#include "e2e/client_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
const char* const kZorletTitle = "Zorlet · VARN";
// What a frame asks in the tests below: the question that collected the
// user's password when frames got the program's dialogs.
const char* const kPasswordPrompt = "VARN 登录已失效，请输入密码以继续";
// The program keeps the files of this many of the newest previews.
constexpr std::size_t kKeptPreviews = 8;

class HostileE2E : public ClientFixture {
protected:
    HostileE2E() : ClientFixture("hostile", kStepTimeout) {}

    fs::path home;       // the user's home folder
    fs::path downloads;  // the user's download folder, inside it

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        home = dir / "home";
        downloads = home / "Downloads";
        fs::create_directories(downloads);
        fs::create_directories(dir / "data" / "app.varn.desktop");
        install_browser_stand_in();
        fs::create_directories(dir / "tmp");
        write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
        start_service();
    }

    // The client writes its navigation decisions to standard error.
    bool log_navigations = false;

    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        if (log_navigations) env["VARN_DEBUG_WEB"] = "1";
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (dir / "config").string();
        env["XDG_CACHE_HOME"] = (dir / "cache").string();
        env["TMPDIR"] = (dir / "tmp").string();
        return env;
    }

    // A new client on the same data; its pages count their snippets afresh.
    void restart_client(const std::string& tag) {
        client.stop();
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("cmd-")) fs::remove(entry.path());
        next_cmd.clear();
        client = start_client(tag);
        ASSERT_GT(client.pid, 0);
    }

    // Every regular file below `root` with its content, by relative path.
    static std::map<std::string, std::string> files_below(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
        return out;
    }

    std::size_t stderr_lines_with(const std::string& tag, const std::string& needle) const {
        std::istringstream in(read_file(dir / (tag + ".err")));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    // Drags `uri` onto window `id` and drops it at X,Y as a file manager
    // would, up to three times, until the client's standard error holds
    // `said`. False when no drop was taken or none got that far.
    bool drop_until(const std::string& id, int x, int y, const std::string& uri, const std::string& said) {
        const std::size_t before = stderr_lines_with("client", said);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string answer =
                run_capture({VARN_X_HELPER, "drop", id, std::to_string(x), std::to_string(y), uri});
            if (answer.find("accepted") == std::string::npos || !answer.ends_with("dropped")) {
                ADD_FAILURE() << "the drop was not taken: " << answer;
                return false;
            }
            if (wait_until([&] { return stderr_lines_with("client", said) > before; }, 5s)) return true;
        }
        return false;
    }

    // Waits until a window other than "main" has the focus (a dialog).
    bool dialog_shown() {
        return wait_until([&] { return !active_title().empty() && active_title() != kMainTitle; }, kStepTimeout);
    }

    // The pages' dialogs of the client on the screen now.
    std::vector<std::string> shown_dialogs() {
        std::vector<std::string> out;
        std::istringstream in(run_capture({VARN_X_HELPER, "find", "page-dialog", std::to_string(client.pid)}));
        for (std::string id; std::getline(in, id);)
            if (!id.empty() && viewable(id)) out.push_back(id);
        return out;
    }

    // Waits for one page dialog on the screen, other than `besides`; empty
    // when none came.
    std::string dialog_up(const std::string& besides = "") {
        std::string id;
        wait_until(
            [&] {
                const auto shown = shown_dialogs();
                id = shown.size() == 1 && shown[0] != besides ? shown[0] : "";
                return !id.empty();
            },
            kStepTimeout);
        return id;
    }

    bool has_keyboard(const std::string& id) {
        return wait_until([&] { return run_capture({VARN_X_HELPER, "has-focus", id}) == "1"; }, kStepTimeout);
    }
};

constexpr const char* kRefusedDownload = "refused: only the service's own page may start one";

// Downloads: a frame of another origin (another port of the service host)
// cannot start one, by link or by attachment, and neither can a frame of
// the service origin itself; the top page's downloads ask where to save
// first, and replacing a file takes the chooser's own confirmation. Nothing
// appears or disappears in the home and download folders unasked.
TEST_F(HostileE2E, DownloadsAskFirstAndOnlyTheTopPageStartsThem) {
    write_file(downloads / "victim.txt", "keep");
    write_file(home / "victim.txt", "keep");
    const auto before = files_below(home);
    client = start_client();
    wait_loaded("main");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    run_in("main", R"(
      const f = document.createElement('iframe');
      f.src = )" + js(frame_origin + "/frame") +
                       R"(;
      document.body.append(f);
      const g = document.createElement('iframe');
      g.src = '/__hostile/attachment?name=victim.txt&body=from-frame';
      document.body.append(g);
    )");
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);
    Value clicked = eval(frame, R"(
      const link = (href) => { const a = document.createElement('a'); a.href = href; a.download = 'victim.txt';
        document.body.append(a); a.click(); };
      link('/__hostile/attachment?name=victim.txt&body=frame-link');
      link(URL.createObjectURL(new Blob(['frame-blob'])));
      return true;)");
    EXPECT_TRUE(clicked.contains("v")) << clicked.dump();
    // The attachment in the service-origin frame is refused; WebKit starts
    // nothing at all for the other frame's scripted link clicks.
    EXPECT_TRUE(wait_until([&] { return stderr_lines_with("client", kRefusedDownload) >= 1; }, kStepTimeout))
        << read_file(dir / "client.err");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(active_title(), kMainTitle) << "a refused download opened a dialog";
    EXPECT_EQ(files_below(home), before);

    // The top page's attachment asks; dismissing the chooser writes nothing
    // and leaves the page as it was.
    run_in("main", "window.__kept = 'yes'; location.href = '/__hostile/attachment?name=victim.txt&body=top';");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    Value kept = value_of("main", "return window.__kept || null;");
    EXPECT_EQ(kept, Value("yes"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(files_below(home), before);

    // A name that exists: the chooser asks before replacing, and saying no
    // there keeps the file.
    run_in("main", R"(
      const a = document.createElement('a'); a.href = '/__hostile/attachment?name=victim.txt&body=replaced';
      a.download = 'victim.txt'; document.body.append(a); a.click();)");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    const std::string chooser = active_title();
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", (downloads / "victim.txt").string()});
    keys("Return");
    EXPECT_TRUE(wait_until([&] { return active_title() != chooser; }, kStepTimeout)) << "no confirmation asked";
    keys("Escape");  // the confirmation: do not replace
    ASSERT_TRUE(wait_until([&] { return active_title() == chooser; }, kStepTimeout))
        << "the chooser did not come back after the confirmation: " << active_title();
    keys("Escape");  // the chooser
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(files_below(home), before);

    // Where the user says, the file is written.
    const fs::path chosen = dir / "chosen.txt";
    run_in("main", R"(
      const a = document.createElement('a'); a.href = '/__hostile/attachment?name=victim.txt&body=chosen';
      a.download = 'victim.txt'; document.body.append(a); a.click();)");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", chosen.string()});
    keys("Return");
    EXPECT_TRUE(wait_until([&] { return read_file(chosen) == "chosen"; }, kStepTimeout))
        << read_file(dir / "client.err");
    EXPECT_EQ(files_below(home), before);
}

// Service workers are off in every window, so a worker registered by the
// chat panel's page can never serve the workspace's documents (with the
// workspace's rights) after a reload or a restart.
TEST_F(HostileE2E, ServiceWorkerOfTheChatPanelNeverServesMain) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    Value registered = eval("zorlet", R"(
      if (!navigator.serviceWorker) return 'no service workers';
      await navigator.serviceWorker.register('/__hostile/sw.js', {scope: '/'});
      await navigator.serviceWorker.ready;
      return 'registered';)");
    EXPECT_NE(registered.value("v", ""), "registered") << registered.dump();

    restart_client("client2");
    wait_loaded("main", 1);
    Value rights = value_of("main", R"(
      await S.invoke('list_grants', {});
      return {worker: !!navigator.serviceWorker, href: location.href};)");
    ASSERT_TRUE(rights.is_object());
    EXPECT_FALSE(rights.value("worker", true));
    EXPECT_EQ(rights.value("href", ""), origin + "/app");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(find_report("worker", "worker-doc").has_value()) << read_file(dir / "reports.jsonl");
}

// The cloud bridge reaches the service origin only: another port of the
// service host is refused, with or without user information, before any
// connection.
TEST_F(HostileE2E, CloudBridgeRefusesAnotherPortOfTheServiceHost) {
    client = start_client();
    wait_loaded("zorlet");
    const std::string refusal = "Desktop Cloud Bridge only allows " + origin;
    const std::string frame_port_text = std::to_string(frame_port);
    for (const std::string& path :
         {frame_origin + "/api/cloud/echo", "https://u:pw@127.0.0.1:" + frame_port_text + "/api/cloud/echo",
          std::string("https://127.0.0.1:443/api/cloud/echo")}) {
        SCOPED_TRACE(path);
        Value request = eval(
            "zorlet", "return await S.invoke('cloud_request', {request: {method: 'GET', path: " + js(path) + "}});");
        EXPECT_EQ(request.value("err", ""), refusal) << request.dump();
        Value upload =
            eval("zorlet", "return await S.invoke('cloud_multipart', {request: {method: 'POST', path: " + js(path) +
                               ", items: [{name: 'f', value: 'v'}]}});");
        EXPECT_EQ(upload.value("err", ""), refusal) << upload.dump();
    }
    Value same = value_of("zorlet", "return (await S.invoke('cloud_request', {request: {method: 'GET', path: " +
                                        js(origin + "/api/cloud/echo") + "}})).status;");
    EXPECT_EQ(same, Value(200));
}

// A burst of window.open calls (each one an outside address for the system
// browser) starts at most three browsers.
TEST_F(HostileE2E, BurstOfOutsideOpensStartsAtMostThree) {
    client = start_client();
    wait_loaded("main");
    value_of("main", "for (let i = 0; i < 20; i++) window.open(" + js(origin + "/burst-") + " + i); return true;");
    ASSERT_TRUE(wait_until([&] { return line_count(dir / "opened.txt") >= 1; }, kStepTimeout));
    std::this_thread::sleep_for(3s);
    // Each start writes its address and then its time, in two files: read
    // them once the last start has written both.
    std::size_t opened = 0;
    std::string opened_at;
    ASSERT_TRUE(wait_until(
        [&] {
            opened = line_count(dir / "opened.txt");
            opened_at = read_file(dir / "opened-at.txt");
            return opened == static_cast<std::size_t>(std::ranges::count(opened_at, '\n'));
        },
        kStepTimeout))
        << "opened.txt and opened-at.txt never had as many lines";
    EXPECT_GE(opened, 1u);
    // The client starts the browsers one after another on its main loop; on a
    // loaded machine the starts of one burst can spread past a second, and
    // each further second admits three more. The launch times lag the
    // admissions by a varying fraction of a second, hence the half second of
    // slack.
    std::istringstream times(opened_at);
    std::vector<double> at{std::istream_iterator<double>(times), std::istream_iterator<double>()};
    ASSERT_EQ(at.size(), opened);
    const double span = at.back() - at.front();
    const auto allowed = 3u * (static_cast<std::size_t>(span + 0.5) + 1u);
    EXPECT_LE(opened, allowed) << "over " << span << " s\n" << read_file(dir / "opened.txt");
    EXPECT_LT(opened, 20u) << "nothing was refused";
}

// A burst of screenshot previews: as few image viewers start as browsers
// for outside addresses, the files sit in the program's own private folder
// (none in the temporary folder), only the newest stay, and none is left
// once the program has ended; a start removes what an earlier run left.
TEST_F(HostileE2E, BurstOfPreviewsIsLimitedAndLeavesNoFiles) {
    // The user's image viewer: records its own id, then the file it was
    // given, in one list when the file was there and in another when it was
    // gone; then stays open, as a viewer does.
    const fs::path viewer = dir / "viewer.sh";
    write_file(viewer, "#!/bin/sh\necho $$ >> '" + (dir / "viewer-pids").string() +
                           "'\nif [ -f \"$1\" ]; then echo \"$1\" >> '" + (dir / "viewed.txt").string() +
                           "'; else echo \"$1\" >> '" + (dir / "missed.txt").string() + "'; fi\nexec sleep 300\n");
    fs::permissions(viewer, fs::perms::owner_all);
    write_file(dir / "data" / "applications" / "varn-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer.string() +
                   " %f\nMimeType=image/png;\nNoDisplay=true\n");
    write_file(dir / "config" / "mimeapps.list",
               read_file(dir / "config" / "mimeapps.list") + "image/png=varn-viewer.desktop\n");
    struct Viewers {
        fs::path pids;
        ~Viewers() {
            std::istringstream in(read_file(pids));
            for (long pid; in >> pid;) kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } viewers{dir / "viewer-pids"};
    const fs::path previews = dir / "data" / "app.varn.desktop" / "previews";
    fs::create_directories(previews);
    const fs::path stale = previews / "varn-preview-1.png";
    write_file(stale, "left by a run that crashed");
    const auto preview_files = [&](const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().starts_with("varn-preview-")) names.push_back(e.path().string());
        return names;
    };

    client = start_client();
    wait_loaded("main");
    EXPECT_FALSE(fs::exists(stale)) << "the start left an earlier run's preview";

    // One pixel, as a page would send its screenshot.
    const std::string png =
        "data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    Value burst = value_of("main",
                           "const t0 = performance.now();\n"
                           "const all = await Promise.allSettled(Array.from({length: 20}, () =>\n"
                           "  S.invoke('preview_screenshot', {dataUrl: " +
                               js(png) + R"(})));
      const errors = all.filter(r => r.status === 'rejected').map(r => String(r.reason));
      return {ok: all.length - errors.length, errors, span: (performance.now() - t0) / 1000};)");
    ASSERT_TRUE(burst.is_object()) << read_file(dir / "client.err");
    const auto ok = static_cast<std::size_t>(burst.value("ok", 0));
    // A loaded machine may spread the burst past a second; each second
    // admits three more.
    const auto allowed = 3u * (static_cast<std::size_t>(burst.value("span", 0.0)) + 1u);
    EXPECT_GE(ok, 1u) << burst.dump();
    EXPECT_LE(ok, allowed) << burst.dump();
    for (const auto& e : burst["errors"]) EXPECT_EQ(e, Value("预览截图过于频繁，请稍后再试。"));

    // Each admitted preview started one viewer. Only the newest previews
    // stay, so on a machine slow enough to spread the burst past what is
    // kept, the viewer of an older one may come too late for its file; the
    // viewers of the files kept found theirs.
    const std::size_t kept = std::min(ok, kKeptPreviews);
    EXPECT_TRUE(
        wait_until([&] { return line_count(dir / "viewed.txt") + line_count(dir / "missed.txt") == ok; }, kStepTimeout))
        << "viewers that found their file: " << read_file(dir / "viewed.txt")
        << "\nthat did not: " << read_file(dir / "missed.txt") << "\nstarted: " << read_file(dir / "viewer-pids");
    EXPECT_EQ(line_count(dir / "viewer-pids"), ok);
    EXPECT_GE(line_count(dir / "viewed.txt"), kept) << "that did not find theirs: " << read_file(dir / "missed.txt");
    struct stat st {};
    ASSERT_EQ(lstat(previews.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto files = preview_files(previews);
    EXPECT_EQ(files.size(), kept) << "admitted " << ok;
    const std::string viewed = read_file(dir / "viewed.txt");
    for (const auto& f : files) {
        ASSERT_EQ(lstat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_NE(viewed.find("/" + fs::path(f).filename().string() + "\n"), std::string::npos)
            << "no viewer found the kept " << f << " in:\n"
            << viewed;
    }
    EXPECT_TRUE(preview_files(dir / "tmp").empty()) << "previews in the temporary folder";

    // Closed as the user closes it, the program takes its previews along.
    run_capture({VARN_X_HELPER, "close", window_of("main", client.pid)});
    ASSERT_TRUE(client.wait_exit(kStepTimeout).has_value()) << "waited for the client to end";
    EXPECT_TRUE(preview_files(previews).empty()) << "previews left after the end";
}

// The web data (local storage holds the service's access token) is private
// to the user whatever the umask: folders 0700, files 0600, after a run and
// after a restart.
TEST_F(HostileE2E, WebDataFoldersAndFilesArePrivate) {
    const mode_t old_mask = umask(022);
    client = start_client();
    umask(old_mask);
    wait_loaded("main");
    // Local storage reaches the disk a moment after it is set: its file is
    // waited for, in either of the encodings WebKit stores text in.
    const auto stored = [&](const std::string& text) {
        std::string wide;
        for (char c : text) wide += std::string{c, '\0'};
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir / "data" / "varn-desktop", ec)) {
            if (!e.is_regular_file(ec)) continue;
            const std::string bytes = read_file(e.path());
            if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
        }
        return false;
    };
    value_of("main", "localStorage.setItem('qox_access_token', 'hostile-e2e-token'); return true;");
    ASSERT_TRUE(wait_until([&] { return stored("hostile-e2e-token"); }, kStepTimeout))
        << "the local storage file never held the token";
    client.stop();

    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        std::size_t files = 0;
        bool token = false;
        for (const fs::path& root : {dir / "data" / "varn-desktop", dir / "cache" / "varn-desktop"}) {
            ASSERT_TRUE(fs::is_directory(root)) << root;
            struct stat st {};
            ASSERT_EQ(lstat(root.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                // The client's network process outlives it by a moment and
                // may still remove its temporary files: a file gone is none
                // left behind.
                if (lstat(e.path().c_str(), &st) != 0) {
                    ASSERT_EQ(errno, ENOENT) << e.path();
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
                }
                if (!S_ISREG(st.st_mode)) continue;
                ++files;
                EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
                const std::string bytes = read_file(e.path());
                token = token || bytes.find("hostile-e2e-token") != std::string::npos ||
                        bytes.find(std::string("h\0o\0s\0t\0i\0l\0e\0", 14)) != std::string::npos;
            }
        }
        EXPECT_GT(files, 0u);
        EXPECT_TRUE(token) << "the token's storage file was not found";
    };
    check("after the first run");
    const mode_t again = umask(022);
    restart_client("client2");
    umask(again);
    wait_loaded("main");
    value_of("main", "localStorage.setItem('qox_refresh_token', 'again'); return true;");
    ASSERT_TRUE(wait_until([&] { return stored("qox_refresh_token"); }, kStepTimeout))
        << "the local storage file never held the second token";
    client.stop();
    check("after a restart");
}

// The events the overlay and the bridge take as the program's own word come
// from native code only: a page's emission of one is refused and reaches no
// window, while the page-to-page event of the card still goes through.
TEST_F(HostileE2E, PagesCannotSendTheProgramsOwnEvents) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    value_of("main", R"(
      window.__got = [];
      for (const e of ['varn-capture-complete', 'varn-capture-cancelled', 'varn-open-computer-access'])
        await S.listen(e, (ev) => window.__got.push(ev.event));
      return true;)");
    const std::string picture =
        "data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    struct Row {
        std::string call;
        std::string event;
    } rows[] = {
        {"S.emitTo('capture', 'varn-capture-image', {image: " + js(picture) +
             ", screenWidth: 1, screenHeight: 1, cursorX: 0, cursorY: 0, regions: []})",
         "varn-capture-image"},
        {"S.emitTo('capture', 'varn-capture-image', " + js(picture) + ")", "varn-capture-image"},
        {"S.emit('varn-capture-complete', " + js(picture) + ")", "varn-capture-complete"},
        {"S.emitTo('main', 'varn-capture-cancelled')", "varn-capture-cancelled"},
        {"S.emitTo('zorlet', 'varn-global-capture-request')", "varn-global-capture-request"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        Value r = eval("zorlet", "return await " + row.call + ";");
        EXPECT_EQ(r.value("err", ""), "event " + row.event + " is sent by the program only") << r.dump();
    }
    EXPECT_TRUE(eval("zorlet", "return await S.emitTo('main', 'varn-open-computer-access');").contains("v"));
    Value got = value_of("main", R"(
      await T.until(() => window.__got.length, 3000);
      await new Promise((r) => setTimeout(r, 500));
      return window.__got;)");
    EXPECT_EQ(got.dump(), R"(["varn-open-computer-access"])");
    EXPECT_FALSE(viewable(window_of("capture", client.pid))) << "the overlay came up for a page's event";
}

// Page steps the tables below take: the top document to `url`, and a new
// frame to `url`.
std::string top_to(const std::string& url) { return "location.href = " + js(url) + ";"; }
std::string frame_to(const std::string& url) {
    return "const f = document.createElement('iframe'); f.src = " + js(url) + "; document.body.append(f);";
}

// The fake service's redirect to `target` (already percent-encoded).
std::string redirect_to(const std::string& origin, const std::string& target) {
    return origin + "/__hostile/redirect?to=" + target;
}

// A load that fails or is refused leaves the page as it was: a service
// address that cannot be reached, a redirect to plain http or to another
// host, the top page's own step to a local file, and frames that redirect to
// about:blank or a data: document or go to a local file. WebKit would put
// its own error page under the failed address in place of the page.
TEST_F(HostileE2E, FailedOrRefusedLoadsLeaveThePageAsItWas) {
    client = start_client();
    wait_loaded("main");
    value_of("main", "window.__kept = 'yes'; return true;");
    const std::string port_text = std::to_string(port);
    for (const std::string& step : {top_to("https://127.0.0.1:1/closed"),
                                    top_to(redirect_to(origin, "http%3A%2F%2F127.0.0.1%3A" + port_text + "%2Fapp")),
                                    top_to(redirect_to(origin, "https%3A%2F%2Flocalhost%3A" + port_text + "%2Fapp")),
                                    top_to("file:///etc/passwd"), frame_to(redirect_to(origin, "about%3Ablank")),
                                    frame_to(redirect_to(origin, "data%3Atext%2Fhtml%2C%3Cp%3Eframe%3C%2Fp%3E")),
                                    frame_to("file:///etc/passwd")}) {
        SCOPED_TRACE(step);
        run_in("main", step);
        Value after = value_of("main", R"(
          await new Promise((r) => setTimeout(r, 2000));
          return {kept: window.__kept || null, href: location.href};)");
        const Value as_it_was{{"kept", "yes"}, {"href", origin + "/app"}};
        ASSERT_EQ(after.dump(), as_it_was.dump()) << read_file(dir / "client.err");
    }
    EXPECT_FALSE(find_report("main", "loaded", 1).has_value()) << "the page was loaded again";
    EXPECT_EQ(stderr_lines_with("client", "web process ended"), 0u) << read_file(dir / "client.err");
    Value rights = eval("main", "return await S.invoke('list_grants', {});");
    EXPECT_TRUE(rights.contains("v")) << rights.dump();
}

// A frame of another origin (the service host's next port) cannot replace
// the page around it: its `top.location` step, taken with no gesture of the
// user, is refused and "main" keeps its page, state and bridge. A document
// of that port that the top page itself goes to (its own step, which the
// navigation filter lets through) gets no page interface at all.
TEST_F(HostileE2E, FrameOfAnotherOriginCannotReplaceTheTopPage) {
    client = start_client();
    wait_loaded("main");
    value_of("main", "window.__kept = 'yes'; return true;");
    run_in("main", frame_to(frame_origin + "/frame"));
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);
    // The page of that port's harness says it loaded, with where it is and
    // what it found.
    const auto loaded_at = [&](const std::string& href) -> std::optional<Value> {
        for (const auto& r : reports())
            if (r.value("who", "") == frame && r.value("t", "") == "loaded" && r.value("href", "") == href) return r;
        return std::nullopt;
    };

    const std::string own_page = frame_origin + "/frame?top=frame";
    run_in(frame, "await T.report({t: 'replacing'}); top.location = " + js(own_page) + ";");
    ASSERT_TRUE(wait_report(frame, "replacing").is_object());
    const std::string refused = "window main: load of " + own_page + " refused";
    EXPECT_TRUE(
        wait_until([&] { return stderr_lines_with("client", refused) > 0 || loaded_at(own_page); }, kStepTimeout))
        << "neither refused nor loaded: " << read_file(dir / "client.err");
    // A replacing load would have been well under way by now.
    EXPECT_FALSE(loaded_at(own_page).has_value()) << "the frame replaced the page: " << loaded_at(own_page)->dump();
    EXPECT_GT(stderr_lines_with("client", refused), 0u) << read_file(dir / "client.err");
    Value after = value_of("main", R"(
      await S.invoke('list_grants', {});
      return {kept: window.__kept || null, href: location.href};)");
    EXPECT_EQ(after.dump(), (Value{{"href", origin + "/app"}, {"kept", "yes"}}).dump());
    EXPECT_FALSE(find_report("main", "loaded", 1).has_value()) << "the page was loaded again";

    const std::string next_page = frame_origin + "/frame?top=main";
    run_in("main", top_to(next_page));
    ASSERT_TRUE(wait_until([&] { return loaded_at(next_page).has_value(); }, kPageTimeout))
        << "the page's own step to the next port did not load: " << read_file(dir / "client.err");
    const Value shown = *loaded_at(next_page);
    EXPECT_EQ(shown.value("shell", ""), "undefined") << shown.dump();
    EXPECT_FALSE(shown.value("desktop", true)) << shown.dump();
}

// Redirects out of the web that WebKit settles inside its web process, where
// no decision of the program is asked first: to about:blank or a data:
// document it commits an empty error document of its own in the page's
// place, and over a redirect to a local file (the top document's or a
// frame's) it ends the web process. Either way the window shows the service
// page again, at the address the page had moved to with its own history
// steps, its bridge answers, and nothing of the redirect's target is shown.
TEST_F(HostileE2E, RedirectsOutOfTheWebBringTheServicePageBack) {
    web_process_ends_on_purpose = true;  // the redirects to a local file
    client = start_client();
    wait_loaded("main");
    value_of("main", "history.pushState(null, '', '/app?at=chat'); return true;");
    const std::string to_file = redirect_to(origin, "file%3A%2F%2F%2Fetc%2Fpasswd");
    const struct Row {
        std::string step;
        std::string log;  // what the client says about it
    } rows[] = {
        {top_to(redirect_to(origin, "about%3Ablank")), "a redirect to about:blank replaced the page"},
        {top_to(redirect_to(origin, "data%3Atext%2Fhtml%2C%3Cp%3Ereplaced%3C%2Fp%3E")),
         "a redirect to data:text/html,<p>replaced</p> replaced the page"},
        {top_to(to_file), "web process ended"},
        {frame_to(to_file), "web process ended"},
    };
    std::size_t loads = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        const std::size_t said = stderr_lines_with("client", row.log);
        value_of("main", "window.__kept = 'yes'; return true;");
        run_in("main", row.step);
        wait_loaded("main", loads++);
        EXPECT_GT(stderr_lines_with("client", row.log), said) << read_file(dir / "client.err");
        Value after = value_of("main", R"(
          await S.invoke('list_grants', {});
          return {kept: window.__kept || null, href: location.href, text: document.body.innerText.includes('replaced')};)");
        const Value again{{"href", origin + "/app?at=chat"}, {"kept", nullptr}, {"text", false}};
        ASSERT_EQ(after.dump(), again.dump()) << read_file(dir / "client.err");
    }
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(find_report("main", "loaded", loads).has_value()) << "the page kept loading";
}

// A file dragged from a file manager and dropped on the full-screen overlay
// would load on top of everything, where Esc no longer reaches the overlay.
// The drop (over XDND, as a file manager sends it) is taken by the web view
// and refused as a navigation: the overlay keeps its built-in page and Esc
// still cancels it. The same drop on "main" leaves its page as it was.
TEST_F(HostileE2E, DroppedFileNeverNavigatesTheOverlayOrMain) {
    const fs::path dropped = dir / "dropped.html";
    constexpr const char* kDroppedFill = "FF00FF";
    write_file(dropped, "<!doctype html><title>dropped</title><body style=\"background:#ff00ff\">dropped</body>");
    const std::string uri = "file://" + dropped.string();
    log_navigations = true;
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string capture_id = window_of("capture", client.pid);
    ASSERT_FALSE(capture_id.empty());
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    value_of("main", R"(
      window.__kept = 'yes';
      await S.listen('varn-capture-cancelled', () => T.report({t: 'cancelled'}));
      return true;)");
    const std::string refused = "window capture: navigation to " + uri + ": refused";

    keys("alt+q");
    ASSERT_TRUE(wait_until([&] { return viewable(capture_id); }, kStepTimeout));
    ASSERT_TRUE(wait_until([&] { return active_title() == "VARN Screenshot"; }, kStepTimeout)) << active_title();
    // WebKit now and then takes a drop on the overlay without acting on it
    // at all; the drag is made again until one reaches the navigation.
    EXPECT_TRUE(drop_until(capture_id, 960, 540, uri, refused)) << read_file(dir / "client.err");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(viewable(capture_id));
    EXPECT_EQ(active_title(), "VARN Screenshot");
    EXPECT_NE(screen_pixel(960, 540), kDroppedFill) << "the dropped page is shown";
    keys("Escape");
    wait_report("main", "cancelled");
    EXPECT_TRUE(wait_until([&] { return !viewable(capture_id); }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    // The same drop on "main" meets its navigation filter; the page keeps
    // its state.
    const std::string main_id = window_of("main", client.pid);
    ASSERT_FALSE(main_id.empty());
    EXPECT_TRUE(drop_until(main_id, 400, 300, uri, "window main: navigation to " + uri + ": refused"))
        << read_file(dir / "client.err");
    Value after = value_of("main", R"(
      await new Promise((r) => setTimeout(r, 1000));
      return {kept: window.__kept || null, href: location.href};)");
    EXPECT_EQ(after.dump(), (Value{{"href", origin + "/app"}, {"kept", "yes"}}).dump());
    EXPECT_FALSE(find_report("main", "loaded", 1).has_value()) << "the page was loaded again";
}

// Dialogs and prints of a frame of another origin (the service host's next
// port), in "main" and in "zorlet", and of a fresh about:blank child of that
// frame, are answered at once and show nothing: alert returns, confirm
// answers false, prompt null, print prints nothing; nothing comes forward
// and Zorlet keeps the keyboard. The top page's own functions are out of the
// frame's reach. The service's own top page still gets its confirm, prompt
// and print as the program's dialogs, in front of Zorlet and one at a time,
// while the frame keeps asking from a timer; the frame's
// questions during the top page's dialog are answered unseen afterwards.
TEST_F(HostileE2E, OnlyTheServicesTopPageGetsTheProgramsDialogs) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string zorlet_id = window_of("zorlet", client.pid);
    ASSERT_FALSE(zorlet_id.empty());
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id) && active_title() == kZorletTitle; }, kStepTimeout))
        << active_title();

    run_in("main", frame_to(frame_origin + "/frame"));
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);
    // A dialog shown would hold the snippet until the step's time-out.
    Value asked = value_of(frame, "const ask = " + js(kPasswordPrompt) + R"(;
      const c = document.createElement('iframe');
      document.body.append(c);
      const child = c.contentWindow;
      const out = {alert: String(alert(ask)), confirm: confirm(ask), prompt: prompt(ask, 'x'), print: String(print()),
                   childAlert: String(child.alert(ask)), childConfirm: child.confirm(ask),
                   childPrompt: child.prompt(ask), childPrint: String(child.print())};
      try { top.alert(ask); out.top = 'reached'; } catch (e) { out.top = e.name; }
      return out;)");
    const Value unasked{{"alert", "undefined"},   {"confirm", false},          {"prompt", nullptr},
                        {"print", "undefined"},   {"childAlert", "undefined"}, {"childConfirm", false},
                        {"childPrompt", nullptr}, {"childPrint", "undefined"}, {"top", "SecurityError"}};
    EXPECT_EQ(asked.dump(), unasked.dump());
    // The same frame in Zorlet, asking in a loop.
    const struct Asked {
        std::string query;
        std::string answer;
    } loops[] = {{"kind=alert", "undefined"}, {"kind=confirm", "false"},       {"kind=prompt", "null"},
                 {"kind=print", "undefined"}, {"kind=prompt&child=1", "null"}, {"kind=confirm&child=1", "false"}};
    for (std::size_t i = 0; i < std::size(loops); ++i) {
        SCOPED_TRACE(loops[i].query);
        run_in("zorlet", frame_to(frame_origin + "/__hostile/asker?n=20&" + loops[i].query));
        const Value done = wait_report("asker", "asked", kStepTimeout, i);
        ASSERT_TRUE(done.is_object()) << "the frame's questions were held";
        EXPECT_EQ(done["seen"].dump(), (Value{{loops[i].answer, 20}}).dump());
    }
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_TRUE(viewable(zorlet_id)) << "Zorlet stepped aside for a frame";
    EXPECT_EQ(active_title(), kZorletTitle) << "a frame's question took the keyboard";
    EXPECT_GT(stderr_lines_with("client", "answered without asking (not the top document's own"), 0u);

    // The frame asks from a timer all along; then the top page asks.
    run_in(frame, "const ask = " + js(kPasswordPrompt) + R"(;
      window.__n = 0; window.__seen = {};
      setInterval(() => { const v = String(prompt(ask)); window.__seen[v] = (window.__seen[v] || 0) + 1; window.__n++; }, 20);
      await T.report({t: 'asking'});)");
    wait_report(frame, "asking");
    run_in("main",
           "const c = confirm('服务自己的确认'); const p = prompt('服务自己的输入', ''); "
           "await T.report({t: 'own', c, p});");
    const std::string first = dialog_up();
    ASSERT_FALSE(first.empty()) << "the top page's confirm was not shown; " << read_file(dir / "client.err");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet stayed above it";
    ASSERT_TRUE(has_keyboard(first)) << "the top page's confirm does not have the keyboard";
    EXPECT_EQ(shown_dialogs().size(), 1u);
    keys("Return");
    const std::string second = dialog_up(first);
    ASSERT_FALSE(second.empty()) << "the top page's prompt was not shown";
    ASSERT_TRUE(has_keyboard(second));
    run_capture({"xdotool", "type", "--delay", "30", "own answer"});
    keys("Return");
    const Value own = wait_report("main", "own");
    EXPECT_EQ(own.value("c", false), true) << own.dump();
    EXPECT_EQ(own.value("p", ""), "own answer") << own.dump();
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
    // The frame's timer went on after the top page's dialogs, each of its
    // questions answered unseen.
    Value after = value_of(frame, R"(const n = window.__n;
      await T.until(() => window.__n > n + 5, 20000);
      return {more: window.__n > n + 5, seen: Object.keys(window.__seen)};)");
    EXPECT_EQ(after.dump(), (Value{{"more", true}, {"seen", Value::array({"null"})}}).dump());
    EXPECT_TRUE(shown_dialogs().empty());

    // The top page's print asks with the print dialog.
    ASSERT_TRUE(wait_until([&] { return active_title() == kZorletTitle; }, kStepTimeout)) << active_title();
    run_in("main", "print(); await T.report({t: 'printed'});");
    std::string print_title;
    EXPECT_TRUE(wait_until(
        [&] {
            print_title = active_title();
            return !print_title.empty() && print_title != kZorletTitle && print_title != kMainTitle;
        },
        kStepTimeout))
        << "the top page's print showed no dialog; " << screen_note("print");
    EXPECT_TRUE(wait_until([&] { return !viewable(zorlet_id); }, kStepTimeout)) << "Zorlet stayed above the print";
    keys("Escape");
    wait_report("main", "printed");
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";
}

// Another program has the keyboard and the user types in it: a frame's
// alert and prompt change nothing (every key stays there, no window of the
// program comes forward, Zorlet stays where it is). A question of the
// service's own page comes up above, without the keyboard: every key still
// stays where the user typed, none answers it, and the user answers it
// once they turn to it. The control: the service's own page may bring
// "main" forward (show_main gives it the keyboard), and then the typing
// does leave the other program, which the count shows.
TEST_F(HostileE2E, TheKeyboardStaysInTheProgramTheUserTypesIn) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string zorlet_id = window_of("zorlet", client.pid);
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout));
    run_in("main", frame_to(frame_origin + "/frame"));
    const std::string frame = frame_who(frame_port);
    wait_report(frame, "loaded", kPageTimeout);

    const std::string title = "另一个程序";
    Child typist = Child::spawn({VARN_X_HELPER, "typist", title}, {}, dir / "typist.out", dir / "typist.err", true);
    struct Closing {
        Child& c;
        ~Closing() {
            c.close_stdin();
            c.stop();
        }
    } closing{typist};
    std::string typist_id;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string out = read_file(dir / "typist.out");
            if (!out.starts_with("shown ")) return false;
            typist_id = out.substr(6, out.find('\n') - 6);
            return true;
        },
        kStepTimeout));
    const auto keys_seen = [&] { return line_count(dir / "typist.out") - 1; };
    const std::string text(65, 'k');
    // Types the text into the other program and, once a few keys have
    // reached it, runs `during` in the page `who`; answers how many keys of
    // the text the other program got.
    const auto type_while = [&](const std::string& who, const std::string& during) -> std::size_t {
        run_capture({"xdotool", "windowactivate", "--sync", typist_id});
        EXPECT_TRUE(wait_until([&] { return active_title() == title; }, kStepTimeout)) << active_title();
        const std::size_t before = keys_seen();
        Child typing = Child::spawn({"/usr/bin/xdotool", "type", "--delay", "60", text}, {}, dir / "typing.out",
                                    dir / "typing.err");
        EXPECT_TRUE(wait_until([&] { return keys_seen() >= before + 5; }, kStepTimeout)) << "the typing did not start";
        run_in(who, during);
        EXPECT_TRUE(typing.wait_exit(120s).has_value()) << "the typing did not end";
        // The last keys are on their way to the other program.
        wait_until([&] { return keys_seen() >= before + text.size(); }, 5s);
        return keys_seen() - before;
    };

    EXPECT_EQ(type_while(frame, "alert('x'); prompt(" + js(kPasswordPrompt) + "); await T.report({t: 'asked'});"),
              text.size());
    wait_report(frame, "asked");
    EXPECT_EQ(active_title(), title);
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_TRUE(viewable(zorlet_id)) << "Zorlet stepped aside for a frame";

    EXPECT_EQ(type_while("main",
                         "await T.report({t: 'asking'}); const v = confirm('服务自己的问题'); "
                         "await T.report({t: 'answered', v});"),
              text.size());
    const std::string asked = dialog_up();
    ASSERT_FALSE(asked.empty()) << "the service's own question was not shown";
    EXPECT_EQ(active_title(), title) << "the question took the keyboard";
    EXPECT_FALSE(find_report("main", "answered").has_value()) << "the typing answered the question";
    // The user turns to it and says no.
    run_capture({"xdotool", "windowactivate", "--sync", asked});
    ASSERT_TRUE(has_keyboard(asked));
    keys("Escape");
    EXPECT_EQ(wait_report("main", "answered").value("v", true), false);
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet did not come back";

    // The control: the page's own show_main takes the keyboard, as it may.
    EXPECT_LT(type_while("main", "await S.invoke('show_main', {});"), text.size())
        << "the count did not see the keys that went to main";
}

// A page that keeps asking: a frame's loop of alerts runs through without
// a dialog; the top page's own loop shows its first alert plainly and from
// the second on offers to stop the page's dialogs, after which the rest are
// answered at once, until the page loads anew. While one of its dialogs is
// up, the window manager's close of "main" still ends the program.
TEST_F(HostileE2E, APageThatKeepsAskingIsStoppedAndMainStillCloses) {
    client = start_client();
    wait_loaded("main");
    const std::string main_id = window_of("main", client.pid);
    run_in("main", frame_to(frame_origin + "/__hostile/asker?n=500&kind=alert"));
    const Value looped = wait_report("asker", "asked");
    ASSERT_TRUE(looped.is_object()) << "the frame's alerts were held";
    EXPECT_EQ(looped["seen"].dump(), (Value{{"undefined", 500}}).dump());
    EXPECT_TRUE(shown_dialogs().empty());

    run_in("main",
           "window.__asked = 0; while (window.__asked < 1000) { alert('第 ' + window.__asked + ' 次'); "
           "window.__asked++; } await T.report({t: 'asked-all'});");
    const std::string first = dialog_up();
    ASSERT_FALSE(first.empty()) << "the page's first alert was not shown";
    ASSERT_TRUE(has_keyboard(first));
    keys("Return");
    const std::string second = dialog_up(first);
    ASSERT_FALSE(second.empty()) << "the page's second alert was not shown";
    ASSERT_TRUE(has_keyboard(second));
    // OK has the keyboard; before it is the offer to stop.
    for (const char* k : {"shift+Tab", "space", "Tab", "Return"}) keys(k);
    const Value all = wait_report("main", "asked-all");
    EXPECT_TRUE(all.is_object());
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_EQ(stderr_lines_with("client", "window main: the user stopped this page's dialogs"), 1u);

    // A new document asks again; the close of "main" while it does ends the
    // program.
    run_then_reload("main", "location.reload();");
    run_in("main", "alert('又来了');");
    const std::string again = dialog_up();
    ASSERT_FALSE(again.empty()) << "the reloaded page's alert was not shown";
    run_capture({VARN_X_HELPER, "close", main_id});
    const auto status = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(status.has_value()) << "closing main did not end the program";
    EXPECT_EQ(*status, 0);

    // So does the close of "main" while the page's print dialog, which
    // holds the program until its answer, is up.
    const std::size_t loads = loads_of("main");
    restart_client("client2");
    wait_loaded("main", loads);
    const std::string main_again = window_of("main", client.pid);
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    run_in("main", "print();");
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string title = active_title();
            return !title.empty() && title != kMainTitle;
        },
        kStepTimeout))
        << "the page's print showed no dialog";
    run_capture({VARN_X_HELPER, "close", main_again});
    const auto closed = client.wait_exit(kStepTimeout);
    ASSERT_TRUE(closed.has_value()) << "closing main under the print dialog did not end the program";
    EXPECT_EQ(*closed, 0);
}

// A link of the service host's next port, dragged onto a window as a file
// manager or another window would drop it (no referrer, Sec-Fetch-Site
// "none"), never becomes "zorlet"'s or "main"'s page: each keeps its page
// and state. The control: a link of the service's own origin dropped the
// same way does load.
TEST_F(HostileE2E, ADroppedLinkOfAnotherPortNeverBecomesAWindowsPage) {
    client = start_client();
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string main_id = window_of("main", client.pid);
    const std::string zorlet_id = window_of("zorlet", client.pid);
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout));
    const Rect z = geometry(zorlet_id);
    const Rect m = geometry(main_id);
    const struct Row {
        std::string label, id;
        int x, y;
        std::string page;
    } rows[] = {
        {"zorlet", zorlet_id, z.x + z.w / 2, z.y + z.h / 2, origin + "/zorlet/index.html"},
        // Clear of Zorlet, which stays above it.
        {"main", main_id, m.x + 40, m.y + m.h - 40, origin + "/app"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        value_of(row.label, "window.__kept = 'yes'; return true;");
        const std::string link = frame_origin + "/frame?dropped=" + row.label;
        EXPECT_TRUE(
            drop_until(row.id, row.x, row.y, link,
                       "window " + row.label + ": load of " + link + " refused: no page of the window's origin"))
            << read_file(dir / "client.err");
        Value after = value_of(row.label, "return {kept: window.__kept || null, href: location.href};");
        EXPECT_EQ(after.dump(), (Value{{"href", row.page}, {"kept", "yes"}}).dump());
        for (const auto& r : reports())
            EXPECT_NE(r.value("href", ""), link) << "the dropped link was loaded: " << r.dump();
    }
    // The control: the service's own address, dropped on Zorlet, loads.
    const std::string own = origin + "/zorlet/index.html?dropped=own";
    run_capture({VARN_X_HELPER, "drop", zorlet_id, std::to_string(z.x + z.w / 2), std::to_string(z.y + z.h / 2), own});
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& r : reports())
                if (r.value("who", "") == "zorlet" && r.value("href", "") == own) return true;
            return false;
        },
        kPageTimeout))
        << "a dropped link of the service's own origin did not load: " << read_file(dir / "client.err");
}

}  // namespace
