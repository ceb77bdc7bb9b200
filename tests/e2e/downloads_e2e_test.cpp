// Downloads of the service's own pages inside the real client, against the
// loopback fake service's download routes: a page that starts a burst of
// them gets one save dialog, the service's traffic from both windows goes on
// while the dialog waits, the chosen file is the reply that was offered,
// written whole, and a page cannot open more than its share of save dialogs
// in a minute. Routes that answer differently the second time, serve once,
// redirect elsewhere or break off cannot make the client save anything but
// the service's first reply, and what did not go ahead is told in a window
// the user sees, in front of Zorlet as the save dialog is.
#include "e2e/client_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <vector>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
constexpr const char* kSaveTitle = "保存文件";
constexpr const char* kNoticeTitle = "下载提示";
constexpr const char* kNoticeRole = "download-notice";
constexpr std::size_t kFileSize = 1 << 20;
constexpr std::size_t kPerMinute = 5;

class DownloadsE2E : public ClientFixture {
protected:
    DownloadsE2E() : ClientFixture("downloads", kStepTimeout) {}

    fs::path home;

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        home = dir / "home";
        fs::create_directories(home / "Downloads");
        fs::create_directories(dir / "config");
        write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (home / "Downloads").string() + "\"\n");
        start_service();
    }

    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (dir / "config").string();
        env["XDG_CACHE_HOME"] = (dir / "cache").string();
        return env;
    }

    int save_dialogs() {
        const std::string n = run_capture({VARN_X_HELPER, "count-shown", kSaveTitle, std::to_string(client.pid)});
        return n.empty() ? -1 : std::stoi(n);
    }

    std::size_t reports_of(const std::string& who, const std::string& t) const {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.value("who", "") == who && r.value("t", "") == t;
        return n;
    }

    std::size_t stderr_lines_with(const std::string& needle) const {
        std::istringstream in(read_file(dir / "client.err"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    // How often the service was asked for the file `name`.
    std::size_t file_requests(const std::string& name) const {
        auto listed = varn::json::parse(service_request("/__downloads/requests"));
        std::size_t n = 0;
        if (listed && listed->is_object())
            for (const auto& r : (*listed)["requests"]) n += r.value("name", "") == name;
        return n;
    }

    // A click on a download link of the service in "main".
    void click_download(const std::string& name) { click_link("main", "/__downloads/file?name=" + name, name); }

    // A click on a download link to `href` in the page `who`.
    void click_link(const std::string& who, const std::string& href, const std::string& name) {
        run_in(who, "const a = document.createElement('a'); a.href = " + js(href) + "; a.download = " + js(name) +
                        "; document.body.append(a); a.click(); a.remove();");
    }

    int notices() {
        const std::string n = run_capture({VARN_X_HELPER, "count-shown", kNoticeTitle, std::to_string(client.pid)});
        return n.empty() ? -1 : std::stoi(n);
    }

    // Types `path` into the focused save dialog and saves there.
    void save_as(const fs::path& path) {
        ASSERT_TRUE(wait_until([&] { return active_title() == kSaveTitle; }, kStepTimeout))
            << "the save dialog does not have the keyboard; " << screen_note("no-save-dialog");
        keys("ctrl+a");
        run_capture({"xdotool", "type", "--delay", "20", path.string()});
        keys("Return");
        ASSERT_TRUE(wait_until([&] { return save_dialogs() == 0; }, kStepTimeout)) << "the save dialog stays";
    }

    static std::string file_body(const std::string& name, std::size_t size) {
        const std::string unit = name + ";";
        std::string out;
        while (out.size() < size) out += unit;
        out.resize(size);
        return out;
    }
};

// Twenty download links clicked one after another: one save dialog, never more;
// the rest are refused while it is open, and meanwhile both windows' requests
// keep reaching the service, though the first download's transfer waits on
// the dialog. The file the user then saves is that transfer's, written whole.
TEST_F(DownloadsE2E, BurstAsksOnceAndTheServiceTrafficGoesOn) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    // Each window reports to the service every 200 ms from now on.
    const std::string ticker = R"(
      let n = 0;
      (async () => { for (;;) { await T.report({t: 'tick', n: n++}); await new Promise(r => setTimeout(r, 200)); } })();
      return true;)";
    value_of("main", ticker);
    value_of("zorlet", ticker);

    // The burst: each click as soon as the one before has been dealt with.
    // WebKit drops a download link's click that comes while it is still
    // starting the one before, so clicks on a timer would leave how many
    // reach the program to the machine's speed.
    int most = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "burst-" + std::to_string(i) + ".bin";
        click_download(name);
        ASSERT_TRUE(wait_until(
            [&] {
                most = std::max(most, save_dialogs());
                return i == 0 ? save_dialogs() >= 1 : stderr_lines_with("name=" + name + " refused") >= 1;
            },
            kStepTimeout))
            << name << " was neither asked for nor refused; client stderr:\n"
            << read_file(dir / "client.err");
    }
    ASSERT_TRUE(wait_until([&] { return save_dialogs() == 1; }, kStepTimeout)) << "no save dialog is shown";
    EXPECT_LE(most, 1) << "more than one save dialog at once";
    // All but the first were refused while its dialog was open.
    EXPECT_EQ(stderr_lines_with("refused: a save dialog is already open"), 19u) << read_file(dir / "client.err");
    // The user is told, in one window that leaves the keyboard to the dialog.
    EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout)) << "no notice of the refusals";
    EXPECT_EQ(active_title(), kSaveTitle);

    // While the dialog waits, both windows' requests keep arriving.
    for (const char* who : {"main", "zorlet"}) {
        const std::size_t before = reports_of(who, "tick");
        EXPECT_TRUE(wait_until([&] { return reports_of(who, "tick") >= before + 10; }, kStepTimeout))
            << who << "'s requests stopped while the save dialog waits: " << before << " then "
            << reports_of(who, "tick");
    }
    EXPECT_EQ(save_dialogs(), 1);
    // Each download was asked for once, the one waiting on the dialog too.
    auto requests = [&] {
        std::map<std::string, std::size_t> count;
        auto listed = varn::json::parse(service_request("/__downloads/requests"));
        if (listed && listed->is_object())
            for (const auto& r : (*listed)["requests"]) ++count[r.value("name", "")];
        return count;
    };
    for (const auto& [name, n] : requests()) EXPECT_LE(n, 1u) << name;

    // Saved where the user says: the first download's reply, written whole
    // and not asked for again.
    const std::string asked = "burst-0.bin";
    const fs::path chosen = dir / "chosen.bin";
    save_as(chosen);
    const std::string expected = file_body(asked, kFileSize);
    EXPECT_TRUE(wait_until([&] { return read_file(chosen) == expected; }, kStepTimeout))
        << "saved " << read_file(chosen).size() << " bytes of " << asked << "; client stderr:\n"
        << read_file(dir / "client.err");
    EXPECT_EQ(stderr_lines_with("name=" + asked + " refused"), 0u) << read_file(dir / "client.err");
    for (const auto& [name, n] : requests()) EXPECT_EQ(n, 1u) << name;
    // Nothing else was written anywhere the user keeps files.
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " written unasked";
}

// A page opens at most five save dialogs in a minute: the sixth download is
// refused without a dialog, however the earlier ones were answered.
TEST_F(DownloadsE2E, APageOpensAtMostFiveSaveDialogsAMinute) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();
    const auto first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kPerMinute; ++i) {
        SCOPED_TRACE(i);
        click_download("limit-" + std::to_string(i) + ".bin");
        // The window manager may still name the dialog just closed as the
        // active one: this download's dialog is the one shown.
        ASSERT_TRUE(wait_until([&] { return save_dialogs() == 1 && active_title() == kSaveTitle; }, kStepTimeout))
            << "no save dialog; client stderr:\n"
            << read_file(dir / "client.err");
        keys("Escape");
        ASSERT_TRUE(wait_until([&] { return save_dialogs() == 0; }, kStepTimeout));
    }
    click_download("limit-over.bin");
    EXPECT_TRUE(
        wait_until([&] { return stderr_lines_with("downloads from this page in a minute") == 1; }, kStepTimeout))
        << read_file(dir / "client.err");
    // The refusal came within the minute the first dialog opened in, or the
    // machine was too slow for this test to say anything.
    ASSERT_LT(std::chrono::steady_clock::now() - first, 55s) << "the five dialogs took most of a minute";
    EXPECT_EQ(save_dialogs(), 0);
    EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout)) << "the refusal was not told";
    EXPECT_EQ(active_title(), kMainTitle);
    // Dismissed questions wrote nothing, and a refused download was never asked for again.
    EXPECT_EQ(file_requests("limit-over.bin"), 1u);
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " written unasked";
}

// A listening socket on the loopback address that serves nothing: whether
// anything connected to it.
class LoopbackListener {
public:
    LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    // Connections taken so far (each is closed at once).
    int connections() {
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            close(c);
            ++taken_;
        }
        return taken_;
    }

private:
    int fd_;
    int port_ = 0;
    int taken_ = 0;
};

// What is saved is the service's first reply, fetched once, whatever the
// route does with a second request (other bytes, a redirect to another
// origin or to plain http on the loopback address, nothing); a download
// whose reply would come from elsewhere is refused and the user told; no
// request ever reaches the plain http server; a transfer that breaks off is
// told too, and leaves no file that looks whole. A page opens at most five
// save dialogs a minute: this test opens five.
TEST_F(DownloadsE2E, WhatIsSavedIsTheServiceReplyOffered) {
    LoopbackListener plain;
    ASSERT_GT(plain.port(), 0);
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    ASSERT_TRUE(wait_until([&] { return active_title() == kMainTitle; }, kStepTimeout)) << active_title();

    // Routes that answer a second request otherwise than the first: other
    // bytes, a redirect to another origin of the host or to plain http on
    // the loopback address, or nothing (410).
    struct Second {
        const char* name;
        std::string href;
    } seconds[] = {
        {"changing.bin", "/__downloads/changing?name=changing.bin"},
        {"then-origin.bin",
         "/__downloads/changing?name=then-origin.bin&then=" + frame_origin + "/__downloads/file?name=elsewhere.bin"},
        {"then-http.bin", "/__downloads/changing?name=then-http.bin&then=http://127.0.0.1:" +
                              std::to_string(plain.port()) + "/__downloads/file?name=plain.bin"},
        {"once.bin", "/__downloads/once?name=once.bin"},
    };
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.name);
        click_link("main", second.href, second.name);
        ASSERT_TRUE(wait_until([&] { return save_dialogs() == 1; }, kStepTimeout)) << read_file(dir / "client.err");
        const fs::path chosen = dir / ("saved-" + std::string(second.name));
        save_as(chosen);
        const std::string expected = file_body(second.name, kFileSize);
        EXPECT_TRUE(wait_until([&] { return read_file(chosen) == expected; }, kStepTimeout))
            << "saved " << read_file(chosen).size() << " bytes, not the reply offered; client stderr:\n"
            << read_file(dir / "client.err");
        EXPECT_EQ(file_requests(second.name), 1u);
    }
    EXPECT_EQ(file_requests("elsewhere.bin"), 0u);
    EXPECT_EQ(notices(), 0) << "a notice came for downloads that went well";

    // Links that redirect away from the service at once.
    struct Hop {
        const char* name;
        std::string to;
    } hops[] = {
        {"hop-origin.bin", frame_origin + "/__downloads/file?name=hop-target.bin"},
        {"hop-http.bin", "http://127.0.0.1:" + std::to_string(plain.port()) + "/__downloads/file?name=plain.bin"},
    };
    for (const auto& hop : hops) {
        SCOPED_TRACE(hop.name);
        const std::size_t told = stderr_lines_with("download notice");
        click_link("main", "/__downloads/redirect?name=" + std::string(hop.name) + "&to=" + hop.to, hop.name);
        EXPECT_TRUE(wait_until([&] { return stderr_lines_with("download notice") > told; }, kStepTimeout))
            << "the redirect was not refused; client stderr:\n"
            << read_file(dir / "client.err");
        EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout)) << "the refusal was not told";
        EXPECT_EQ(save_dialogs(), 0);
        EXPECT_EQ(active_title(), kMainTitle);
    }
    EXPECT_EQ(plain.connections(), 0) << "the plain http server was asked";

    // A transfer that breaks off: told, and no file of its name looks whole.
    const std::size_t told = stderr_lines_with("download notice");
    click_link("main", "/__downloads/cut?name=cut.bin", "cut.bin");
    ASSERT_TRUE(wait_until([&] { return save_dialogs() == 1; }, kStepTimeout)) << read_file(dir / "client.err");
    const fs::path cut = dir / "saved-cut.bin";
    save_as(cut);
    EXPECT_TRUE(wait_until([&] { return stderr_lines_with("download notice") > told; }, kStepTimeout))
        << "the broken transfer was not told; client stderr:\n"
        << read_file(dir / "client.err");
    // The wait above may have seen a notice of the redirects before; this
    // one's comes when the broken transfer is noticed.
    EXPECT_TRUE(wait_until([&] { return stderr_lines_with("“saved-cut.bin”未能下载完成") >= 1; }, kStepTimeout))
        << read_file(dir / "client.err");
    EXPECT_EQ(stderr_lines_with("“saved-cut.bin”未能下载完成"), 1u) << read_file(dir / "client.err");
    EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout)) << "the failure was not told";
    EXPECT_FALSE(fs::exists(cut)) << read_file(cut).size() << " bytes kept";

    // Nothing was written anywhere the user keeps files.
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " written unasked";
}

// With Zorlet in front (it stays above every window), a download of the
// workspace opens its save dialog in front: Zorlet steps aside while it
// waits, and comes back once it is answered. A download refused meanwhile,
// or later with Zorlet in front again, is told in a window above Zorlet.
TEST_F(DownloadsE2E, TheSaveDialogAndTheNoticesComeInFrontOfZorlet) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    const std::string zorlet = window_of("zorlet", client.pid);
    ASSERT_FALSE(zorlet.empty());
    value_of("main", "await S.invoke('show_zorlet', {}); return true;");
    ASSERT_TRUE(wait_until([&] { return viewable(zorlet) && active_title() != kMainTitle; }, kStepTimeout))
        << screen_note("zorlet-not-shown");
    const std::string zorlet_title = active_title();

    click_download("front.bin");
    ASSERT_TRUE(wait_until([&] { return save_dialogs() == 1; }, kStepTimeout)) << read_file(dir / "client.err");
    EXPECT_TRUE(wait_until(
        [&] {
            return run_capture({VARN_X_HELPER, "top-title"}) == kSaveTitle;
        },
        kStepTimeout))
        << "the save dialog is not in front; " << screen_note("dialog-behind");
    EXPECT_TRUE(wait_until([&] { return active_title() == kSaveTitle; }, kStepTimeout)) << active_title();
    EXPECT_FALSE(viewable(zorlet)) << "Zorlet did not step aside";

    // Refused while the dialog waits: told, and the keyboard stays with the dialog.
    click_download("second.bin");
    EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout))
        << "the refusal was not told; " << screen_note("no-notice");
    EXPECT_EQ(active_title(), kSaveTitle);

    keys("Escape");
    ASSERT_TRUE(wait_until([&] { return save_dialogs() == 0; }, kStepTimeout));
    EXPECT_TRUE(wait_until([&] { return viewable(zorlet) && active_title() == zorlet_title; }, kStepTimeout))
        << "Zorlet did not come back; " << screen_note("zorlet-gone");
    EXPECT_EQ(file_requests("second.bin"), 1u);

    // The notice is closed; a refusal with Zorlet in front opens it above Zorlet.
    run_capture({VARN_X_HELPER, "close", window_of(kNoticeRole, client.pid)});
    ASSERT_TRUE(wait_until([&] { return notices() == 0; }, kStepTimeout)) << "the notice does not close";
    click_link("main", "/__downloads/redirect?name=away.bin&to=" + frame_origin + "/__downloads/file?name=away.bin",
               "away.bin");
    EXPECT_TRUE(wait_until([&] { return notices() == 1; }, kStepTimeout)) << "the refusal was not told";
    EXPECT_TRUE(wait_until(
        [&] {
            return run_capture({VARN_X_HELPER, "top-title"}) == kNoticeTitle;
        },
        kStepTimeout))
        << "the notice is not in front; " << screen_note("notice-behind");
    EXPECT_TRUE(viewable(zorlet));
    EXPECT_EQ(active_title(), zorlet_title) << "the notice took the keyboard";
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " written unasked";
}

}  // namespace
