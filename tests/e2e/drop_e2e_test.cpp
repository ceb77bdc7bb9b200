// What a drop onto the program's windows can do, driven as the user drags:
// with the real pointer from a frame of the service host's next port in one
// window onto the other, and from another program over XDND. A drop that the
// page under the pointer does not take loads and runs nothing (a javascript:
// address would run in the top document with the page interface), and the
// program answers afterwards; a page that takes drops still gets them.
#include "e2e/client_fixture.hpp"

#include <sstream>

namespace {

using namespace varn::e2e;

constexpr auto kStepTimeout = 30s;
// How long a test watches for what a drop must not bring: a dropped script
// that ran reports within a second or two, a dropped link loads as soon.
constexpr auto kQuietSpan = 6s;

struct Point {
    int x = 0, y = 0;
};

class DropE2E : public ClientFixture {
protected:
    DropE2E() : ClientFixture("drop", kStepTimeout) {}

    std::string main_id, zorlet_id;
    Rect m, z;  // the two windows' places on the screen

    // Starts the client with both pages loaded and Zorlet shown at the right
    // of the screen, so that the left part of "main" lies free beside it.
    void start_with_zorlet_aside() {
        client = start_client();
        wait_loaded("main");
        wait_loaded("zorlet");
        main_id = window_of("main", client.pid);
        zorlet_id = window_of("zorlet", client.pid);
        value_of("main", "await S.invoke('show_zorlet', {}); return true;");
        ASSERT_TRUE(wait_until([&] { return viewable(zorlet_id); }, kStepTimeout)) << "Zorlet was not shown";
        run_capture({"xdotool", "windowmove", "--sync", zorlet_id, "900", "150"});
        ASSERT_TRUE(wait_until([&] { return geometry(zorlet_id).x >= 880; }, kStepTimeout))
            << "Zorlet did not move aside";
        m = geometry(main_id);
        z = geometry(zorlet_id);
        ASSERT_GE(z.x - m.x, 500) << "too little of main beside Zorlet";
    }

    // The screen point of a point of a window's page.
    static Point on_screen(const Rect& window, int x, int y) { return {window.x + x, window.y + y}; }

    // A frame of the next port in page `who` at X,Y of the page (360 x 200,
    // no border) that shows the hostile drag box at its middle; the box's
    // place on the screen.
    Point add_dragger(const std::string& who, const Rect& window, int x, int y, const std::string& mark) {
        run_in(who, "const f = document.createElement('iframe'); f.src = " +
                        js(frame_origin + "/__hostile/dragger?x=180&y=100&mark=" + mark) +
                        "; f.style.cssText = 'position:fixed;left:" + std::to_string(x) +
                        "px;top:" + std::to_string(y) +
                        "px;width:360px;height:200px;border:0;z-index:2147483647'; document.body.append(f);");
        wait_report("dragger", "dragger");
        return on_screen(window, x + 180, y + 100);
    }

    // A drop zone of the page `who` at X,Y of the page (200 x 120): it takes
    // every drop and reports what it got ("zone-drop": its types, text,
    // address list, file names and the first file's text). The page also
    // notes a drag that passes anywhere over it (window.__over), without
    // taking it. The zone's middle on the screen.
    Point add_drop_zone(const std::string& who, const Rect& window, int x, int y) {
        value_of(who,
                 "window.__kept = 'yes'; window.__over = 0;\n"
                 "document.addEventListener('dragover', () => { window.__over++; });\n"
                 "const zone = document.createElement('div');\n"
                 "zone.style.cssText = 'position:fixed;left:" +
                     std::to_string(x) + "px;top:" + std::to_string(y) +
                     "px;width:200px;height:120px;background:#2a6;z-index:2147483647';\n" + R"(
            zone.addEventListener('dragover', (e) => e.preventDefault());
            zone.addEventListener('drop', async (e) => {
              e.preventDefault();
              const dt = e.dataTransfer, files = [...dt.files];
              const out = {t: 'zone-drop', types: [...dt.types], text: dt.getData('text/plain'),
                           uris: dt.getData('text/uri-list'), files: files.map((f) => f.name)};
              out.content = files.length ? await files[0].text() : null;
              await T.report(out);
            });
            document.body.append(zone);
            return true;)");
        return on_screen(window, x + 100, y + 60);
    }

    // Drags with the real pointer from `from` to `to` and lets go, as a hand
    // does: pressed, moved past the drag threshold, and once the drag box's
    // page has started its drag, on in steps to `to`, where it rests a
    // moment before the release. False when the box's drag never started.
    bool drag(Point from, Point to) {
        const std::size_t started = count_reports("dragger", "dragger", "started");
        run_capture({"xdotool", "mousemove", "--sync", std::to_string(from.x), std::to_string(from.y)});
        run_capture({"xdotool", "mousedown", "1"});
        bool began = false;
        for (int step = 1; step <= 20 && !began; ++step) {
            run_capture({"xdotool", "mousemove", std::to_string(from.x + 3 * step), std::to_string(from.y + step)});
            began = wait_until([&] { return count_reports("dragger", "dragger", "started") > started; }, 500ms);
        }
        if (!began) {
            run_capture({"xdotool", "mouseup", "1"});
            return false;
        }
        constexpr int kSteps = 24;
        const Point at{from.x + 60, from.y + 20};
        for (int i = 1; i <= kSteps; ++i) {
            run_capture({"xdotool", "mousemove", std::to_string(at.x + (to.x - at.x) * i / kSteps),
                         std::to_string(at.y + (to.y - at.y) * i / kSteps), "sleep", "0.04"});
        }
        // A few small moves over the target, each answered by its status.
        for (int i = 0; i < 4; ++i)
            run_capture({"xdotool", "mousemove", std::to_string(to.x + i % 2), std::to_string(to.y), "sleep", "0.15"});
        run_capture({"xdotool", "mouseup", "1"});
        return true;
    }

    std::size_t count_reports(const std::string& who, const std::string& t, const std::string& step = "") const {
        std::size_t n = 0;
        for (const auto& r : reports())
            n += r.value("who", "") == who && r.value("t", "") == t && (step.empty() || r.value("step", "") == step);
        return n;
    }

    // A report of a dropped script that ran, anywhere.
    std::optional<Value> dropped_script_ran() const {
        for (const auto& r : reports())
            if (r.value("t", "") == "dropped-ran") return r;
        return std::nullopt;
    }

    // What a page is now: its address and whether it kept its state.
    Value page_state(const std::string& who) {
        return value_of(who, "return {href: location.href, kept: window.__kept || null};");
    }

    // The program still answers the page `who`.
    void answers(const std::string& who) {
        Value version = eval(who, "return await S.invoke('plugin:app|version', {});");
        EXPECT_TRUE(version.contains("v")) << "the program did not answer " << who << ": " << version.dump();
    }

    // A dropped script must not run and the target's page must stay as it
    // was, over the test's quiet span.
    void expect_nothing_ran(const std::string& target, const Value& before) {
        EXPECT_TRUE(never_within(kQuietSpan, "a dropped script ran", [&] { return dropped_script_ran().has_value(); }))
            << dropped_script_ran().value_or(Value()).dump();
        EXPECT_EQ(page_state(target).dump(), before.dump());
    }
};

// A frame of the next port in Zorlet offers a javascript: address in its
// drag ("drag the slider to verify"); the user drags it onto "main" and lets
// go where main's page takes no drop: nothing runs, main keeps its page, and
// the program answers it afterwards. The control: the same drag onto a drop
// zone of main's page reaches that page, with the drag's text.
TEST_F(DropE2E, ADragFromAFrameInZorletRunsNothingInMain) {
    start_with_zorlet_aside();
    const Point box = add_dragger("zorlet", z, 20, 60, "zorlet-frame");
    const Point zone = add_drop_zone("main", m, 60, 150);
    const Point bare = on_screen(m, 150, 450);
    const Value before = page_state("main");
    ASSERT_EQ(before.value("kept", ""), "yes");

    ASSERT_TRUE(drag(box, bare)) << "the frame's drag did not start; " << screen_note("drag");
    EXPECT_TRUE(wait_until([&] { return value_of("main", "return window.__over;") != Value(0); }, kStepTimeout))
        << "the drag never reached main's page";
    expect_nothing_ran("main", before);
    answers("main");

    ASSERT_TRUE(drag(box, zone)) << "the frame's second drag did not start";
    const Value got = wait_report("main", "zone-drop", kStepTimeout);
    ASSERT_TRUE(got.is_object()) << "main's drop zone got nothing; " << read_file(dir / "client.err");
    EXPECT_TRUE(got.value("text", "").starts_with("javascript:")) << got.dump();
    EXPECT_FALSE(dropped_script_ran().has_value());
}

// The other way round: a frame of the next port in "main" drags its
// javascript: address onto Zorlet. Nothing runs in Zorlet's page, which
// stays as it was and is answered afterwards; Zorlet's drop zone gets the
// same drag.
TEST_F(DropE2E, ADragFromAFrameInMainRunsNothingInZorlet) {
    start_with_zorlet_aside();
    const Point box = add_dragger("main", m, 40, 320, "main-frame");
    const Point zone = add_drop_zone("zorlet", z, 40, 60);
    const Point bare = on_screen(z, z.w / 2, z.h - 120);
    const Value before = page_state("zorlet");

    ASSERT_TRUE(drag(box, bare)) << "the frame's drag did not start; " << screen_note("drag");
    EXPECT_TRUE(wait_until([&] { return value_of("zorlet", "return window.__over;") != Value(0); }, kStepTimeout))
        << "the drag never reached Zorlet's page";
    expect_nothing_ran("zorlet", before);
    EXPECT_TRUE(viewable(zorlet_id));
    answers("zorlet");

    ASSERT_TRUE(drag(box, zone)) << "the frame's second drag did not start";
    const Value got = wait_report("zorlet", "zone-drop", kStepTimeout);
    ASSERT_TRUE(got.is_object()) << "Zorlet's drop zone got nothing; " << read_file(dir / "client.err");
    EXPECT_TRUE(got.value("text", "").starts_with("javascript:")) << got.dump();
}

// Another program offers addresses over XDND, as a browser offers a link
// dragged out of it, and the user drops each where main's page takes no
// drop: a javascript: address, a page of the service host's next port, the
// service's own page, and a file. None runs or loads; main keeps its page
// and answers. The control: a file dropped on main's drop zone reaches the
// page as a drop, and the javascript: address dropped there reaches it as
// its text.
TEST_F(DropE2E, AddressesFromAnotherProgramLoadAndRunNothing) {
    start_with_zorlet_aside();
    const Point zone = add_drop_zone("main", m, 60, 150);
    const Point bare = on_screen(m, 150, 450);
    const Value before = page_state("main");
    const std::string script = service_request("/__hostile/dropped-script?mark=xdnd");
    ASSERT_TRUE(script.starts_with("javascript:")) << script;
    const fs::path note = dir / "note.txt";
    write_file(note, "a note from the file manager");
    const std::string file = "file://" + note.string();
    const std::size_t main_loads = loads_of("main");

    const struct Row {
        std::string what, uri;
    } rows[] = {
        {"a javascript: address", script},
        {"a page of the next port", frame_origin + "/frame?dropped=next"},
        {"the service's own page", origin + "/app?dropped=own"},
        {"a file", file},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string answer = run_capture(
            {VARN_X_HELPER, "drop", main_id, std::to_string(bare.x), std::to_string(bare.y), row.uri, "link"});
        EXPECT_TRUE(answer.starts_with("accepted") || answer.starts_with("refused")) << answer;
        expect_nothing_ran("main", before);
        EXPECT_EQ(loads_of("main"), main_loads) << "main loaded anew";
        for (const auto& r : reports())
            EXPECT_EQ(r.value("href", "").find("dropped="), std::string::npos) << "a dropped link loaded: " << r.dump();
    }
    answers("main");

    // WebKit hands a page no File of a drop from another program, and hides
    // the address list of a drop that holds files: the page gets the drop.
    const std::string taken =
        run_capture({VARN_X_HELPER, "drop", main_id, std::to_string(zone.x), std::to_string(zone.y), file});
    EXPECT_TRUE(taken.ends_with("dropped")) << taken;
    const Value got = wait_report("main", "zone-drop", kStepTimeout);
    ASSERT_TRUE(got.is_object()) << "main's drop zone did not get the file's drop; " << read_file(dir / "client.err");
    EXPECT_NE(got["types"].dump().find("text/uri-list"), std::string::npos) << got.dump();
    const std::string text_taken =
        run_capture({VARN_X_HELPER, "drop", main_id, std::to_string(zone.x), std::to_string(zone.y), script, "link"});
    EXPECT_TRUE(text_taken.ends_with("dropped")) << text_taken;
    const Value text = wait_report("main", "zone-drop", kStepTimeout, 1);
    ASSERT_TRUE(text.is_object()) << "main's drop zone got no text";
    EXPECT_EQ(text.value("text", ""), script);
    EXPECT_FALSE(dropped_script_ran().has_value());
}

}  // namespace

// The context menu of a frame of the next port in "main": on the frame's
// page it offers nothing (WebKit's Back, Forward and Reload would step the
// top document through its history), and on the frame's javascript: link
// that targets the top document it offers no Open Link, only copying the
// address, which still works. Nothing runs, main keeps its page.
TEST_F(DropE2E, AFramesContextMenuOpensAndLoadsNothing) {
    start_with_zorlet_aside();
    run_then_reload("main", "location.href = '/app?step=2';");
    const std::string frame = frame_who(frame_port);
    run_in("main",
           "window.__kept = 'yes'; const f = document.createElement('iframe'); f.src = " + js(frame_origin + "/frame") +
               "; f.style.cssText = 'position:fixed;left:40px;top:320px;width:360px;height:300px;border:0;"
               "z-index:2147483647'; document.body.append(f);");
    wait_report(frame, "loaded", kPageTimeout);
    const std::string script = service_request("/__hostile/dropped-script?mark=menu");
    value_of(frame, "const a = document.createElement('a'); a.href = " + js(script) +
                        "; a.target = '_top'; a.textContent = '点这里'; a.style.cssText = "
                        "'position:fixed;left:10px;top:10px;font-size:30px'; document.body.append(a); return true;");
    const Value before = page_state("main");
    ASSERT_EQ(before.value("kept", ""), "yes");
    const std::size_t loads = loads_of("main");
    const auto menu_up = [] { return run_capture({VARN_X_HELPER, "popups"}) != "0"; };
    // Right-clicks at X,Y of main's page and, should a menu come, takes its
    // first item. Whether a menu came.
    const auto first_item = [&](int x, int y) {
        const Point p = on_screen(m, x, y);
        run_capture({"xdotool", "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y), "click", "3"});
        if (!wait_until(menu_up, 3s)) return false;
        keys("Down");
        keys("Return");
        EXPECT_TRUE(wait_until([&] { return !menu_up(); }, kStepTimeout)) << "the menu stayed";
        return true;
    };

    first_item(40 + 200, 320 + 250);
    EXPECT_TRUE(never_within(kQuietSpan, "main loaded anew", [&] { return loads_of("main") != loads; }));
    EXPECT_EQ(page_state("main").dump(), before.dump());

    EXPECT_TRUE(first_item(40 + 40, 320 + 30)) << "the link's menu did not come";
    EXPECT_TRUE(wait_until(
        [&] {
            return run_capture({"xclip", "-selection", "clipboard", "-o"}) == script;
        },
        kStepTimeout))
        << "the link's first item did not copy its address";
    expect_nothing_ran("main", before);
    EXPECT_EQ(loads_of("main"), loads);
    answers("main");
}
