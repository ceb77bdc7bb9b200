// The page-injection script's assembly and the page interface's wire format.
#include "app/page_scripts.hpp"
#include "config/service_origin.hpp"
#include "framework/caller_keys.hpp"
#include "framework/event_bus.hpp"
#include "framework/page_guards.hpp"
#include "framework/page_interface.hpp"
#include "framework/window_url.hpp"

#include <gtest/gtest.h>

namespace varn {
namespace {

TEST(BridgeScript, ExactJoin) {
    std::string s = assemble_bridge_script({"H", "a\"b", "BRIDGE", "PAGE", "T"});
    EXPECT_EQ(s, "H\"a\\\"b\";document.head.append(style);\nBRIDGE\nPAGET");
}

TEST(BridgeScript, PageScriptChosenByWindow) {
    std::string main = build_bridge_script(false);
    std::string zorlet = build_bridge_script(true);
    std::string head(embedded::frame_head()), tail(embedded::frame_tail());
    for (const auto* s : {&main, &zorlet}) {
        EXPECT_EQ(s->rfind(head, 0), 0u);
        EXPECT_EQ(s->substr(s->size() - tail.size()), tail);
        EXPECT_NE(s->find("location.origin !== \"" + std::string(config::service_origin()) + "\""), std::string::npos);
    }
    std::string expected_main =
        assemble_bridge_script({embedded::frame_head(), embedded::desktop_css(), embedded::bridge_js(),
                                embedded::worker_js(), embedded::frame_tail()});
    std::string expected_zorlet =
        assemble_bridge_script({embedded::frame_head(), embedded::desktop_css(), embedded::bridge_js(),
                                embedded::zorlet_js(), embedded::frame_tail()});
    EXPECT_EQ(main, expected_main);
    EXPECT_EQ(zorlet, expected_zorlet);
}

TEST(PageInterface, ScriptCarriesOnlyItsKey) {
    std::string s = framework::page_interface_script("00ff", "https://varn.test:8443");
    EXPECT_NE(s.find("var KEY = '00ff';"), std::string::npos);
    EXPECT_NE(s.find("handlers.varnShell"), std::string::npos);
    EXPECT_EQ(s.find("@KEY@"), std::string::npos);
    // Only documents of the one origin, scheme, host and port whole.
    EXPECT_NE(s.find("var ORIGIN = \"https://varn.test:8443\";"), std::string::npos);
    EXPECT_NE(s.find("location.origin !== ORIGIN"), std::string::npos);
    EXPECT_EQ(s.find("@ORIGIN@"), std::string::npos);
    EXPECT_NE(framework::page_interface_script("00ff", "").find("var ORIGIN = \"\";"), std::string::npos);
}

TEST(PageInterface, MessageTable) {
    using framework::parse_page_message;
    auto ok = parse_page_message(R"({"k":"ab","c":"read_text_file","a":{"path":"/x"}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->key, "ab");
    EXPECT_EQ(ok->call.name, "read_text_file");
    EXPECT_EQ(std::get<json::Value>(ok->call.payload)["path"], "/x");

    auto bytes = parse_page_message(R"({"k":"ab","c":"x","b":"AAEC"})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<RawBytes>(bytes->call.payload).bytes, std::string("\x00\x01\x02", 3));

    auto none = parse_page_message(R"({"k":"ab","c":"x"})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::get<json::Value>(none->call.payload).is_object());

    for (const char* bad : {"", "[]", "{\"c\":\"x\"}", "{\"k\":1,\"c\":\"x\"}", "{\"k\":\"a\"}",
                            "{\"k\":\"a\",\"c\":\"x\",\"b\":\"!!\"}", "{\"k\":\"a\",\"c\":\"x\"} trailing"}) {
        auto r = parse_page_message(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().rfind("malformed bridge message: ", 0), 0u) << r.error();
    }
    // Arguments nested as deep as a page may nest them pass; one more does not.
    std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    std::string deep_bad = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_page_message("{\"k\":\"a\",\"c\":\"x\",\"a\":" + deep_ok + "}"));
    EXPECT_FALSE(parse_page_message("{\"k\":\"a\",\"c\":\"x\",\"a\":" + deep_bad + "}"));
    // A message longer than a page may send is refused before it is read;
    // one of exactly the limit is read.
    const auto padded = [](std::size_t size) {
        std::string m = R"({"k":"a","c":"x","a":")";
        m.append(size - m.size() - 2, 'x');
        return m + "\"}";
    };
    auto longest = parse_page_message(padded(json::kPageMessageLimit));
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(std::get<json::Value>(longest->call.payload).get_ref<const std::string&>().size(),
              json::kPageMessageLimit - 24);
    auto too_long = parse_page_message(padded(json::kPageMessageLimit + 1));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), json::message_too_large_text());
}

TEST(PageInterface, RepliesAndEvents) {
    EXPECT_EQ(framework::page_answer_text(Answer{true, "{\"a\":1}"}), "1{\"a\":1}");
    EXPECT_EQ(framework::page_answer_text(Answer{false, "\"no\""}), "0\"no\"");
    EXPECT_EQ(framework::event_delivery_script("k1", "ev\"</script>", json::Value(nullptr)),
              "window.__WEBSHELL_DELIVER__&&window.__WEBSHELL_DELIVER__(\"k1\",\"ev\\\"</script>\",null);");
}

TEST(CallerKeys, OnlyTheCommittedDocumentsKeyCalls) {
    framework::CallerKeys keys("varn");
    keys.begin_load("k1");
    EXPECT_FALSE(keys.context_for("k1")) << "nothing committed yet";
    keys.commit("https://host/app");
    EXPECT_EQ(keys.context_for("k1"), "https://host/app");
    EXPECT_FALSE(keys.context_for(""));
    EXPECT_FALSE(keys.context_for("k2"));
    EXPECT_FALSE(keys.context_for("k"));

    // In-document URL changes follow; the next load does not until it commits.
    keys.document_url_changed("https://host/app#x");
    EXPECT_EQ(keys.context_for("k1"), "https://host/app#x");
    keys.begin_load("k2");
    keys.document_url_changed("https://elsewhere:1/");
    EXPECT_EQ(keys.context_for("k1"), "https://host/app#x");
    EXPECT_FALSE(keys.context_for("k2"));
    // A load that fails before committing leaves the shown document calling.
    keys.abandon_load();
    EXPECT_EQ(keys.context_for("k1"), "https://host/app#x");

    keys.begin_load("k3");
    keys.commit("varn://app/capture.html");
    EXPECT_FALSE(keys.context_for("k1"));
    EXPECT_EQ(keys.context_for("k3"), "local");
    EXPECT_EQ(keys.context_of("varnish://x"), "varnish://x");
}

TEST(EventBus, RoutesToListeners) {
    framework::EventBus bus;
    auto a = bus.listen("main", "e1");
    bus.listen("zorlet", "e1");
    bus.listen("zorlet", "e2");
    EXPECT_EQ(bus.route("e1", std::nullopt, "native"), (std::vector<std::string>{"main", "zorlet"}));
    EXPECT_EQ(bus.route("e1", std::string("zorlet"), "page:main"), (std::vector<std::string>{"zorlet"}));
    EXPECT_EQ(bus.route("e2", std::string("main"), "native"), (std::vector<std::string>{}));
    EXPECT_TRUE(bus.unlisten("main", a));
    EXPECT_FALSE(bus.unlisten("main", a));
    EXPECT_EQ(bus.route("e1", std::nullopt, "native"), (std::vector<std::string>{"zorlet"}));
    bus.clear("zorlet");
    EXPECT_TRUE(bus.route("e1", std::nullopt, "native").empty());
}

// Events the receivers take as the program's own word: a page's emission
// reaches nobody, to one window or to all.
TEST(EventBus, NativeOnlyEventsReachNobodyFromPages) {
    framework::EventBus bus;
    bus.reserve_for_native("varn-capture-image");
    bus.listen("capture", "varn-capture-image");
    bus.listen("main", "varn-open-computer-access");
    EXPECT_FALSE(bus.may_send("varn-capture-image", "page:zorlet"));
    EXPECT_TRUE(bus.may_send("varn-capture-image", "native"));
    EXPECT_TRUE(bus.may_send("varn-open-computer-access", "page:zorlet"));
    EXPECT_TRUE(bus.route("varn-capture-image", std::string("capture"), "page:zorlet").empty());
    EXPECT_TRUE(bus.route("varn-capture-image", std::nullopt, "page:main").empty());
    EXPECT_EQ(bus.route("varn-capture-image", std::string("capture"), "native"), (std::vector<std::string>{"capture"}));
    EXPECT_EQ(bus.route("varn-open-computer-access", std::string("main"), "page:zorlet"),
              (std::vector<std::string>{"main"}));
}

TEST(PageGuards, AttachmentsByTheirDispositionType) {
    for (const char* yes :
         {"attachment", "Attachment; filename=\"a.txt\"", "  ATTACHMENT ;filename*=UTF-8''a", "attachment\t"})
        EXPECT_TRUE(framework::is_attachment(yes)) << yes;
    for (const char* no : {"", "inline", "inline; filename=attachment", "attachments", "attach ment", "form-data"})
        EXPECT_FALSE(framework::is_attachment(no)) << no;
}

// Only the trusted origin's own addresses, compared whole: another port,
// scheme or host, and addresses without an origin, never match.
TEST(PageGuards, DownloadsOfferedOnlyFromTheTrustedOrigin) {
    const std::string trusted = "https://varn.test:8443";
    struct Case {
        const char* url;
        bool offered;
    } cases[] = {
        {"https://varn.test:8443/export.csv", true},
        {"HTTPS://VARN.TEST:8443/a?b#c", true},
        {"https://user:pw@varn.test:8443/x", true},
        {"blob:https://varn.test:8443/5b1f0c2e-0000-4000-8000-000000000000", true},
        {"https://varn.test/x", false},
        {"https://varn.test:8444/x", false},
        {"http://varn.test:8443/x", false},
        {"https://evil.test:8443/x", false},
        {"https://varn.test:8443@evil.test/x", false},
        {"blob:https://varn.test:8444/id", false},
        {"blob:null/id", false},
        {"data:text/plain,hi", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::may_offer_download(c.url, trusted), c.offered) << c.url;
    EXPECT_TRUE(framework::may_offer_download("https://varn.test/x", "https://varn.test"));
    EXPECT_TRUE(framework::may_offer_download("https://varn.test:443/x", "https://varn.test"));
}

// Who started a load of a new top document, told by what the engine puts
// in its request: a document of the shown page's origin (or the program)
// may; a frame of another origin, with or without its referrer, may not.
TEST(PageGuards, TopLoadsStartedByAnotherOriginAreTold) {
    const std::string shown = "https://varn.test:8443/app?at=chat";
    const std::string service = "https://varn.test:8443", next = "https://varn.test:8444";
    struct Case {
        const char* what;
        std::string shown, url, referer, site;
        bool admitted;
    } cases[] = {
        {"the program's own load", shown, service + "/app", "", "none", true},
        {"the first load, nothing shown", "", next + "/frame", next + "/frame", "same-origin", true},
        {"a built-in page shown", "varn://app/capture.html", next + "/x", "", "cross-site", true},
        {"an error document shown", "about:blank", next + "/x", "", "same-site", true},
        {"the page's own step", shown, service + "/next", service + "/app", "same-origin", true},
        {"the page's own step, origin only", shown, service + "/next", service + "/", "same-origin", true},
        {"the page's own step to another port", shown, next + "/x", service + "/", "same-site", true},
        {"the page's own redirected step", shown, next + "/x", service + "/go", "same-site", true},
        {"the page without referrers, same origin", shown, service + "/next", "", "same-origin", true},
        {"the default port written out", "https://varn.test/app", "https://varn.test/x", "https://varn.test:443/",
         "same-origin", true},
        {"a request the engine said nothing of", shown, service + "/x", "", "", true},
        {"a frame of the next port to its own page", shown, next + "/frame?top", next + "/frame", "same-origin", false},
        {"a frame of the next port to a service page", shown, service + "/app", next + "/frame", "same-site", false},
        {"a frame without its referrer to its own page", shown, next + "/frame?top", "", "same-origin", false},
        {"a frame without its referrer to a service page", shown, service + "/app", "", "same-site", false},
        {"a frame without its referrer to a third port", shown, "https://varn.test:8445/", "", "same-site", false},
        {"a frame of another host", shown, service + "/app", "https://evil.test/", "cross-site", false},
        {"a frame of plain http on the host", shown, service + "/app", "http://varn.test:8443/", "cross-site", false},
        {"a referrer that is no address", shown, service + "/app", "garbage", "same-origin", false},
        {"another origin's referrer, header unknown", shown, service + "/app", next + "/", "", false},
        {"the page without referrers to another port", shown, next + "/x", "", "same-site", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::top_load_from_shown_origin(c.shown, c.url, c.referer, c.site), c.admitted) << c.what;
}

// A link dropped on a window of one origin: a load that no document started
// and that is not the program's own may not bring another origin in; in a
// window of no one origin, or started by a document, it is not this rule's.
TEST(PageGuards, DroppedLinksOfAnotherOriginAreTold) {
    const std::string service = "https://varn.test:8443", next = "https://varn.test:8444";
    struct Case {
        const char* what;
        std::string url, referer, site, held, program;
        bool dropped;
    } cases[] = {
        {"another port, Sec-Fetch-Site none", next + "/x", "", "none", service, service + "/app", true},
        {"another port, nothing said", next + "/x", "", "", service, service + "/app", true},
        {"another host", "https://evil.test/x", "", "none", service, service + "/app", true},
        {"plain http on the host", "http://varn.test:8443/x", "", "none", service, service + "/app", true},
        {"an address that does not parse", "https://[x/", "", "none", service, service + "/app", true},
        {"the held origin's own page", service + "/zorlet/index.html", "", "none", service, service + "/app", false},
        {"the default port written out", "https://varn.test:443/x", "", "none", "https://varn.test", "", false},
        {"the program's own load of another origin", next + "/x", "", "none", service, next + "/x", false},
        {"a window of no one origin", next + "/x", "", "none", "", "varn://app/capture.html", false},
        {"a document started it", next + "/x", service + "/app", "same-site", service, service + "/app", false},
        {"a document without its referrer started it", next + "/x", "", "same-site", service, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::dropped_link_of_another_origin(c.url, c.referer, c.site, c.held, c.program), c.dropped)
            << c.what;
}

// What of a drop's address list reaches the web view: its files, and no
// address that a drop no page takes would load or run in the top document.
TEST(PageGuards, ADropsAddressListKeepsItsFilesOnly) {
    struct Case {
        const char* what;
        std::string list, kept;
    } cases[] = {
        {"a file", "file:///home/u/a.txt\r\n", "file:///home/u/a.txt\r\n"},
        {"files, line feeds only, a comment", "# from a file manager\nfile:///a\nFILE:///b",
         "file:///a\r\nFILE:///b\r\n"},
        {"a javascript: address", "javascript:alert(1)\r\n", ""},
        {"one behind blanks and controls", " \t\x01javascript:alert(1)\r\n", ""},
        {"a javascript: address before a file", "javascript:alert(1)\r\nfile:///a\r\n", "file:///a\r\n"},
        {"a web page", "https://varn.test:8444/frame\r\n", ""},
        {"the service's own page", "https://varn.test:8443/app\r\n", ""},
        {"data: and blob:", "data:text/html,<p>x\r\nblob:https://varn.test/id\r\n", ""},
        {"a file's name without a scheme", "/home/u/a.txt\r\n", ""},
        {"a scheme that only starts with file", "files:///a\r\nfile-x:///a\r\n", ""},
        {"a file behind blanks", "  file:///a  \r\n", "file:///a\r\n"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::dropped_file_addresses(c.list), c.kept) << c.what;
}

TEST(PageGuards, ProposedFileNameIsOneCleanName) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"report.csv", "report.csv"},
        {"../../.bashrc", ".bashrc"},
        {"a/b\\c.txt", "c.txt"},
        {"x\ny\x7f.txt", "xy.txt"},
        {"", "download"},
        {"..", "download"},
        {"dir/", "download"},
        {"报告.txt", "报告.txt"},
        // The bidirectional controls go, each of them, wherever they stand;
        // the characters around them (and their neighbours in the same
        // block) stay.
        {"photo\u202Egnp.exe", "photognp.exe"},
        {"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee.txt", "abcde.txt"},
        {"\u2066a\u2067b\u2068c\u2069.txt", "abc.txt"},
        {"x\u202E", "x"},
        {"\u202E\u2069", "download"},
        {"\u202E..", "download"},
        {"a\u2029b\u202Fc\u2065d\u206Ae\u2014.txt", "a\u2029b\u202Fc\u2065d\u206Ae\u2014.txt"},
        {"dir\u202E/evil\u2066.txt", "evil.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::proposed_file_name(c.in), c.out) << c.in;
}

TEST(WindowUrl, BuiltinPagesUnderOurScheme) {
    EXPECT_EQ(framework::resolve_window_url("capture.html"), "varn://app/capture.html");
    EXPECT_EQ(framework::resolve_window_url("/capture.html"), "varn://app/capture.html");
    EXPECT_EQ(framework::resolve_window_url("https://h/app"), "https://h/app");
}

}  // namespace
}  // namespace varn
