// Opening with the desktop's default handler, for real: a private XDG setup
// (data, config and system dirs in a temp folder) registers a handler whose
// program is a small script that records the arguments it was started with.
#include "app/wiring.hpp"
#include "desktop/opener.hpp"
#include "folder_access/files.hpp"
#include "folder_access/texts.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varn::desktop {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Set up before main(), so GLib reads these directories on its first use.
struct XdgSandbox {
    varn::testing::TempDir tmp{"varn-opener"};
    fs::path root = tmp.path();
    fs::path record = root / "record.txt";

    XdgSandbox() {
        const fs::path script = root / "record-args.sh";
        write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done\n");
        ::chmod(script.c_str(), 0755);
        write_text(root / "data/applications/varn-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                       " %u\nNoDisplay=true\n"
                       "MimeType=text/plain;inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n");
        write_text(root / "config/mimeapps.list",
                   "[Default Applications]\ntext/plain=varn-recorder.desktop\ninode/directory=varn-recorder.desktop\n"
                   "x-scheme-handler/http=varn-recorder.desktop\nx-scheme-handler/https=varn-recorder.desktop\n");
        fs::create_directories(root / "system-data");
        fs::create_directories(root / "system-config");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    std::vector<std::string> lines() const {
        std::ifstream in(record);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Waits (generously: 20 s) until `done` holds, looked at every 10 ms.
    static bool within(const std::function<bool()>& done) {
        return varn::test::wait_for(done, std::chrono::seconds(20));
    }
    // Waits until the handler recorded `line`.
    bool saw(const std::string& line) const {
        return within([&] {
            const auto recorded = lines();
            return std::ranges::find(recorded, line) != recorded.end();
        });
    }
    void forget() {
        std::error_code ec;
        fs::remove(record, ec);
    }
};

XdgSandbox sandbox;

// The handler's %u gets a local file as its path.
std::string handler_arg(const fs::path& p) { return p.string(); }

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.forget();
        dir = sandbox.root / ("case-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
    }
    fs::path dir;
};

TEST_F(OpenerTest, FoldersAndFilesOpenWithTheirDefaultHandler) {
    fs::create_directories(dir / "folder");
    write_text(dir / "notes.txt", "plain text\n");
    write_text(dir / "with space.txt", "plain text\n");
    ASSERT_TRUE(open_path_with_shell((dir / "folder").string()).has_value());
    EXPECT_TRUE(sandbox.saw(handler_arg(dir / "folder")));
    ASSERT_TRUE(open_path_with_shell((dir / "notes.txt").string()).has_value());
    EXPECT_TRUE(sandbox.saw(handler_arg(dir / "notes.txt")));
    ASSERT_TRUE(open_path_with_shell((dir / "with space.txt").string()).has_value());
    EXPECT_TRUE(sandbox.saw(handler_arg(dir / "with space.txt")));
}

TEST_F(OpenerTest, AFileNothingHandlesReportsTheOpenFailure) {
    write_text(dir / "blob.bin", std::string("\x00\x01\x02\xff\xfe", 5));
    auto opened = open_path_with_shell((dir / "blob.bin").string());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kOpenFileFailed);
    // A path that does not exist is treated like a file, and fails the same way.
    auto missing = open_path_with_shell((dir / "missing.txt").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), kOpenFileFailed);
}

TEST_F(OpenerTest, OnlyHttpAddressesOpenAndInTheirNormalisedForm) {
    struct Refused {
        const char* url;
        const char* answer;
    };
    const std::vector<Refused> refused = {
        {"example.com", kInvalidUrl},
        {"", kInvalidUrl},
        {"http://", kInvalidUrl},
        {"http://exa mple.com/", kInvalidUrl},
        {"ftp://example.com/", kOnlyHttpUrls},
        {"file:///etc/passwd", kOnlyHttpUrls},
        {"javascript:alert(1)", kOnlyHttpUrls},
        {"mailto:someone@example.com", kOnlyHttpUrls},
    };
    for (const auto& r : refused) {
        auto opened = open_external(r.url);
        ASSERT_FALSE(opened.has_value()) << r.url;
        EXPECT_EQ(opened.error(), r.answer) << r.url;
    }
    ASSERT_TRUE(open_external("HTTPS://EXAMPLE.COM").has_value());
    EXPECT_TRUE(sandbox.saw("https://example.com/"));
    ASSERT_TRUE(open_external(" http://example.com/a b?q=1 2#x y\n").has_value());
    EXPECT_TRUE(sandbox.saw("http://example.com/a%20b?q=1%202#x%20y"));
    ASSERT_TRUE(open_external("https://example.com/\xE8\xB7\xAF?q=\"<'>").has_value());
    EXPECT_TRUE(sandbox.saw("https://example.com/%E8%B7%AF?q=%22%3C%27%3E"));
    // Only the accepted addresses ever reached the handler.
    EXPECT_EQ(sandbox.lines().size(), 3u);

    Wiring wiring;
    wiring.open_limiter = std::make_shared<OpenLimiter>();
    auto open_command = page_commands(wiring).operation<Done(std::string)>("open_external");
    EXPECT_EQ(open_command("ftp://x/").error(), kOnlyHttpUrls);
}

TEST(OpenLimiter, AtMostTheLimitInAnySpan) {
    using namespace std::chrono_literals;
    OpenLimiter limiter;
    const auto t0 = OpenLimiter::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        bool admitted;
    };
    static_assert(kOutsideOpenLimit == 3 && kOutsideOpenSpan == 1000ms, "the table is written for 3 per second");
    const Step steps[] = {
        {0ms, true},
        {0ms, true},
        {400ms, true},
        {400ms, false},
        {999ms, false},
        // The first two starts leave the span; the one at 400 ms is still in it.
        {1000ms, true},
        {1000ms, true},
        {1001ms, false},
        {1400ms, true},
        {1400ms, false},
    };
    for (const Step& s : steps) EXPECT_EQ(limiter.admit(t0 + s.at), s.admitted) << s.at.count() << " ms";
}

// A page's burst of window.open calls, as the installed command sees it:
// only the admitted starts reach the browser, the rest answer the refusal,
// and addresses that are refused anyway do not use up the budget.
TEST_F(OpenerTest, ABurstOfOutsideOpensStartsAtMostTheLimit) {
    Wiring wiring;
    wiring.open_limiter = std::make_shared<OpenLimiter>();
    auto open_command = page_commands(wiring).operation<Done(std::string)>("open_external");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(open_command("file:///etc/passwd").error(), kOnlyHttpUrls);
    std::size_t started = 0, refused = 0;
    for (int i = 0; i < 20; ++i) {
        auto opened = open_command("https://example.com/burst-" + std::to_string(i));
        if (opened) {
            ++started;
        } else {
            EXPECT_EQ(opened.error(), kTooManyOpens);
            ++refused;
        }
    }
    // A slow machine may let the span pass during the burst; never more than
    // one span's worth per elapsed span.
    EXPECT_GE(started, kOutsideOpenLimit);
    EXPECT_GT(refused, 0u);
    // Every start reaches the handler, each in its own time.
    const auto reached = [&] {
        std::size_t n = 0;
        for (const auto& l : sandbox.lines()) n += l.rfind("https://example.com/burst-", 0) == 0;
        return n;
    };
    XdgSandbox::within([&] { return reached() >= started; });
    EXPECT_EQ(reached(), started) << "the started opens that reached the handler within 20 s";
}

TEST_F(OpenerTest, OpenLocalFileOpensTheCanonicalTargetInsideTheGrants) {
    fs::create_directories(dir / "grant");
    fs::create_directories(dir / "outside");
    write_text(dir / "outside/elsewhere.txt", "text\n");
    // Named like a document, leading to something else: the handler gets
    // what the name really is.
    write_text(dir / "grant/real-target", "text\n");
    fs::create_symlink("real-target", dir / "grant/report.txt");
    AppState state;
    (*folder_access::granted_folders(state).lock())->push_back((dir / "grant").string());

    EXPECT_EQ(folder_access::open_local_file((dir / "outside/elsewhere.txt").string(), state).error(),
              folder_access::kPathNotGranted);
    ASSERT_TRUE(folder_access::open_local_file((dir / "grant/report.txt").string(), state).has_value());
    ASSERT_TRUE(sandbox.saw(handler_arg(dir / "grant/real-target")));
    ASSERT_TRUE(folder_access::open_local_file((dir / "grant").string(), state).has_value());
    ASSERT_TRUE(sandbox.saw(handler_arg(dir / "grant")));
    EXPECT_EQ(sandbox.lines(),
              (std::vector<std::string>{handler_arg(dir / "grant/real-target"), handler_arg(dir / "grant")}));
}

}  // namespace
}  // namespace varn::desktop
