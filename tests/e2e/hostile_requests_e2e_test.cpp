// What a hostile page asks of the program in bulk or in the program's name:
// bursts of outside opens and of screenshot previews, and the events that
// the program's own windows take as its word.
#include "e2e/hostile_fixture.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <iterator>

namespace {

using namespace varn::e2e;

// The program keeps the files of this many of the newest previews.
constexpr std::size_t kKeptPreviews = 8;

// A burst of window.open calls (each one an outside address for the system
// browser) starts at most three browsers.
TEST_F(HostileE2E, BurstOfOutsideOpensStartsAtMostThree) {
    client = start_client();
    wait_loaded("main");
    value_of("main", "for (let i = 0; i < 20; i++) window.open(" + js(origin + "/burst-") + " + i); return true;");
    ASSERT_TRUE(wait_until([&] { return line_count(dir / "opened.txt") >= 1; }, kStepTimeout));
    // The burst is over once no browser has started for three seconds.
    ASSERT_TRUE(unchanged_for(
        3s, [&] { return read_file(dir / "opened.txt"); }, 2 * kStepTimeout))
        << "browsers kept starting: " << read_file(dir / "opened.txt");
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
    // The allowed event came; no refused one follows it.
    value_of("main", "return await T.until(() => window.__got.length, 3000);");
    Value got = value_of("main", unchanged_for_ms("window.__got.slice()", 500));
    EXPECT_EQ(got.dump(), R"(["varn-open-computer-access"])");
    EXPECT_FALSE(viewable(window_of("capture", client.pid))) << "the overlay came up for a page's event";
}

}  // namespace
