// Loads a hostile page or a drop tries in the program's windows: failed and
// refused loads, a frame that would replace the top page, redirects out of
// the web, and a file dropped on a window (links and scripts dropped from
// frames and other programs: drop_e2e_test.cpp).
#include "e2e/hostile_fixture.hpp"

namespace {

using namespace varn::e2e;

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
        Value after = value_of("main", unchanged_for_ms(kKeptAndHref, 2000));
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
    EXPECT_TRUE(
        never_within(2s, "the page kept loading", [&] { return find_report("main", "loaded", loads).has_value(); }));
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
    EXPECT_TRUE(never_within(1s, "the overlay went away, lost the keyboard or showed the dropped page", [&] {
        return !viewable(capture_id) || active_title() != "VARN Screenshot" || screen_pixel(960, 540) == kDroppedFill;
    }));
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
    Value after = value_of("main", unchanged_for_ms(kKeptAndHref, 1000));
    EXPECT_EQ(after.dump(), (Value{{"href", origin + "/app"}, {"kept", "yes"}}).dump());
    EXPECT_FALSE(find_report("main", "loaded", 1).has_value()) << "the page was loaded again";
}

}  // namespace
