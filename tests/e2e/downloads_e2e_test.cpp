// Downloads of the service's own pages inside the real client, against the
// loopback fake service's download routes: a page that starts a burst of
// them gets one save dialog, the service's traffic from both windows goes on
// while the dialog waits, the chosen file is fetched and written whole, and a
// page cannot open more than its share of save dialogs in a minute.
#include "e2e/client_fixture.hpp"

#include <sstream>
#include <vector>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
constexpr const char* kSaveTitle = "保存文件";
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
    void click_download(const std::string& name) {
        run_in("main",
               "const a = document.createElement('a'); a.href = '/__downloads/file?name=' + "
               "encodeURIComponent(" +
                   js(name) + "); a.download = " + js(name) + "; document.body.append(a); a.click(); a.remove();");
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
// keep reaching the service. The file the user then saves is fetched again
// (the first transfer did not wait on the dialog) and written whole.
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

    // While the dialog waits, both windows' requests keep arriving.
    for (const char* who : {"main", "zorlet"}) {
        const std::size_t before = reports_of(who, "tick");
        EXPECT_TRUE(wait_until([&] { return reports_of(who, "tick") >= before + 10; }, kStepTimeout))
            << who << "'s requests stopped while the save dialog waits: " << before << " then "
            << reports_of(who, "tick");
    }
    EXPECT_EQ(save_dialogs(), 1);
    // Each download was asked for once: the one waiting on the dialog has let
    // its transfer go.
    auto requests = [&] {
        std::map<std::string, std::size_t> count;
        auto listed = varn::json::parse(service_request("/__downloads/requests"));
        if (listed && listed->is_object())
            for (const auto& r : (*listed)["requests"]) ++count[r.value("name", "")];
        return count;
    };
    for (const auto& [name, n] : requests()) EXPECT_LE(n, 1u) << name;

    // Saved where the user says: fetched again, written whole.
    const fs::path chosen = dir / "chosen.bin";
    ASSERT_TRUE(wait_until([&] { return active_title() == kSaveTitle; }, kStepTimeout)) << active_title();
    keys("ctrl+a");
    run_capture({"xdotool", "type", "--delay", "20", chosen.string()});
    keys("Return");
    EXPECT_TRUE(wait_until([&] { return save_dialogs() == 0; }, kStepTimeout));
    std::string asked;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& [name, n] : requests())
                if (n == 2) asked = name;
            return !asked.empty();
        },
        kStepTimeout))
        << "the chosen download was not fetched again; client stderr:\n"
        << read_file(dir / "client.err");
    EXPECT_EQ(stderr_lines_with("name=" + asked + " refused"), 0u) << "the refused download " << asked << " was saved";
    const std::string expected = file_body(asked, kFileSize);
    EXPECT_TRUE(wait_until([&] { return read_file(chosen) == expected; }, kStepTimeout))
        << "saved " << read_file(chosen).size() << " bytes of " << asked << "; client stderr:\n"
        << read_file(dir / "client.err");
    for (const auto& [name, n] : requests()) EXPECT_LE(n, name == asked ? 2u : 1u) << name;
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
        ASSERT_TRUE(wait_until([&] { return active_title() == kSaveTitle; }, kStepTimeout))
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
    EXPECT_EQ(active_title(), kMainTitle);
    // Dismissed questions wrote nothing, and a refused download was never asked for again.
    EXPECT_EQ(file_requests("limit-over.bin"), 1u);
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " written unasked";
}

}  // namespace
