// What a hostile page can keep or reach besides the bridge: downloads,
// service workers, the web data on disk and the cloud bridge's origin.
#include "e2e/hostile_fixture.hpp"

#include <sys/stat.h>
#include <cerrno>

namespace {

using namespace varn::e2e;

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
    EXPECT_TRUE(never_within(1s, "a refused download opened a dialog or wrote a file",
                             [&] { return active_title() != kMainTitle || files_below(home) != before; }));
    EXPECT_EQ(files_below(home), before);

    // The top page's attachment asks; dismissing the chooser writes nothing
    // and leaves the page as it was.
    run_in("main", "window.__kept = 'yes'; location.href = '/__hostile/attachment?name=victim.txt&body=top';");
    ASSERT_TRUE(dialog_shown()) << read_file(dir / "client.err");
    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    Value kept = value_of("main", "return window.__kept || null;");
    EXPECT_EQ(kept, Value("yes"));
    EXPECT_TRUE(never_within(1s, "the dismissed download wrote a file", [&] { return files_below(home) != before; }));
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
    EXPECT_TRUE(
        never_within(1s, "the download not replacing a file wrote one", [&] { return files_below(home) != before; }));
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
    EXPECT_TRUE(never_within(2s, "the chat panel's service worker served a document", [&] {
        return find_report("worker", "worker-doc").has_value();
    })) << read_file(dir / "reports.jsonl");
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

}  // namespace
