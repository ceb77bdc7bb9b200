/*
 * Tests the command access table expanded from the built-in description. It checks that each
 * allowed row has the hand-written window and local/remote shape, and that page commands,
 * framework operations and unknown names are admitted or refused as expected. Each decision test
 * runs twice through origins_under_test: once against the table expanded for the fixed test
 * origin, and once through check_command_access for the build's origin. Both must give the same
 * answers. entry_text and row_text turn table rows into short strings, so a whole row compares as
 * one vector against shapes such as kMainOnly.
 */
#include "config/access.hpp"
#include "config/configuration.hpp"
#include "config/texts.hpp"
#include "config_fixture.hpp"
#include "service_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

namespace varn::config {
namespace {

using testing::kPageCommands;
using testing::kTestOrigin;
using testing::test_configuration;

// An entry in a readable form: "L[main]" or "R[zorlet]" or "L[capture,zorlet,main]".
std::string entry_text(const AccessEntry& e, std::string_view origin) {
    // Local entries print as L and remote ones as R, with the window labels in the entry's own
    // order. So "L[capture,zorlet,main]" is one entry naming three windows, not three entries.
    std::string out = e.local ? "L[" : "R[";
    for (std::size_t i = 0; i < e.windows.size(); ++i) out += (i ? "," : "") + e.windows[i];
    out += "]";
    if (!e.local) {
        EXPECT_TRUE(e.remote.has_value());
        if (e.remote) {
            EXPECT_EQ(e.remote->source, std::string(origin) + "/*");
        }
    }
    // No entry in the built-in table is expected to be limited to web-views or to carry a scope
    // id, so printing any entry also checks both.
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.scope_id.has_value());
    return out;
}

// A key with no row gives an empty vector, which compares unequal to every expected shape, so a
// missing row fails the comparison rather than the lookup.
std::vector<std::string> row_text(const AccessTable& table, std::string_view key, std::string_view origin) {
    std::vector<std::string> out;
    auto it = table.allowed.find(key);
    if (it == table.allowed.end()) return out;
    for (const auto& e : it->second) out.push_back(entry_text(e, origin));
    return out;
}

// Rows are compared as whole vectors, so each list fixes both which entries a row holds and the
// order the table keeps them in.
const std::vector<std::string> kMainOnly = {"L[main]", "R[main]"};
const std::vector<std::string> kZorletAndMain = {"L[zorlet]", "R[zorlet]", "L[main]", "R[main]"};
const std::vector<std::string> kCaptureZorletAndMain = {"L[capture]", "L[zorlet]", "R[zorlet]", "L[main]", "R[main]"};
// Every framework operation row: capture locally only, then a shared local entry naming all three
// windows, then zorlet and main, each locally and remotely.
const std::vector<std::string> kFrameworkRow = {
    "L[capture]", "L[capture,zorlet,main]", "L[zorlet]", "R[zorlet]", "L[main]", "R[main]"};

// Written out by hand, independently of the description's groups.
const std::map<std::string, const std::vector<std::string>*> kOwnShapes = {
    {"agent_approval_decide", &kMainOnly},
    {"agent_device_info", &kMainOnly},
    {"agent_execute_tool", &kMainOnly},
    {"agent_task_begin", &kMainOnly},
    {"agent_task_end", &kMainOnly},
    {"agent_task_snapshot", &kMainOnly},
    {"browser_login", &kZorletAndMain},
    {"cancel_capture", &kCaptureZorletAndMain},
    {"capture_primary_screen", &kZorletAndMain},
    {"choose_application", &kMainOnly},
    {"choose_folder", &kMainOnly},
    {"cloud_multipart", &kZorletAndMain},
    {"cloud_request", &kZorletAndMain},
    {"complete_capture", &kCaptureZorletAndMain},
    {"copy_image_to_clipboard", &kCaptureZorletAndMain},
    {"get_capture_layout", &kCaptureZorletAndMain},
    {"hide_zorlet", &kZorletAndMain},
    {"list_app_grants", &kMainOnly},
    {"list_directory", &kMainOnly},
    {"list_grants", &kMainOnly},
    {"miniapp_execute_tool", &kMainOnly},
    {"open_external", &kZorletAndMain},
    {"open_local_file", &kMainOnly},
    {"preview_screenshot", &kZorletAndMain},
    {"read_text_file", &kMainOnly},
    {"revoke_application", &kMainOnly},
    {"revoke_folder", &kMainOnly},
    {"show_main", &kZorletAndMain},
    {"show_zorlet", &kZorletAndMain},
    {"start_capture_overlay", &kZorletAndMain},
    {"wms_connection", &kMainOnly},
    {"write_text_file", &kMainOnly},
};

// The framework operations open to pages, by plugin.
const std::map<std::string, std::set<std::string>> kFrameworkRows = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

TEST(AccessTable, RowsEqualTheHandWrittenShapes) {
    const AccessTable& table = test_configuration().access;
    // The 124 rows are the 32 page commands plus the 92 framework operations listed in
    // kFrameworkRows (8 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 12 tray, 4 webview,
    // 28 window).
    EXPECT_EQ(table.allowed.size(), 124u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
    EXPECT_TRUE(table.app_acl);

    std::size_t own = 0, framework = 0;
    std::map<std::string, int> shape_counts;
    for (const auto& [key, entries] : table.allowed) {
        SCOPED_TRACE(key);
        auto rows = row_text(table, key, kTestOrigin);
        // Framework keys have the form plugin:<plugin>|<op>. The 7 is the length of "plugin:", so
        // plugin:window|title yields plugin window and operation title.
        if (key.starts_with("plugin:")) {
            ++framework;
            EXPECT_EQ(rows, kFrameworkRow);
            auto bar = key.find('|');
            ASSERT_NE(bar, std::string::npos);
            auto plugin = kFrameworkRows.find(key.substr(7, bar - 7));
            ASSERT_NE(plugin, kFrameworkRows.end());
            EXPECT_TRUE(plugin->second.contains(key.substr(bar + 1)));
        } else {
            ++own;
            auto shape = kOwnShapes.find(key);
            ASSERT_NE(shape, kOwnShapes.end());
            EXPECT_EQ(rows, *shape->second);
            // Row length picks the bucket: 2 entries means main only, 4 means zorlet and main, and
            // anything else (the 5-entry capture shape) counts as all.
            shape_counts[rows.size() == 2 ? "main" : rows.size() == 4 ? "zorlet+main" : "all"]++;
        }
    }
    // Each non-plugin row has to be found in kOwnShapes above, and their count must equal the
    // fixture list. This ties the table, the hand-written map and kPageCommands together.
    EXPECT_EQ(own, testing::kPageCommands.size());
    EXPECT_EQ(framework, 92u);
    // 18 + 10 + 4 = 32, so every page command falls in exactly one bucket.
    EXPECT_EQ(shape_counts, (std::map<std::string, int>{{"main", 18}, {"zorlet+main", 10}, {"all", 4}}));
    // This is the reverse direction: each listed framework operation must have a row. Without it,
    // a dropped grant would pass, because the loop above only looks at rows that exist.
    for (const auto& [plugin, ops] : kFrameworkRows) {
        for (const auto& op : ops) EXPECT_TRUE(table.allowed.contains("plugin:" + plugin + "|" + op)) << op;
    }
}

// The decision as check_command_access gives it, for the build's origin, and
// as the table gives it for the test origin: both must agree with the cases.
using Decide = std::function<std::optional<std::string>(std::string_view, std::string_view, std::string_view)>;

// One way of deciding a call. name labels the trace, and origin is the service origin the test
// builds its contexts from. decide returns nullopt when the call is admitted and the refusal text
// otherwise.
struct OriginUnderTest {
    std::string name;
    std::string origin;
    Decide decide;
};

std::vector<OriginUnderTest> origins_under_test() {
    // A call is admitted when check succeeds; otherwise the check's error becomes the refusal
    // text.
    Decide table = [](std::string_view key, std::string_view window, std::string_view context) {
        auto r = test_configuration().access.check(key, window, {}, CallOrigin::from_context(context));
        return r ? std::nullopt : std::optional<std::string>(r.error());
    };
    Decide live = [](std::string_view key, std::string_view window, std::string_view context) {
        return check_command_access(key, window, context);
    };
    // Every decision test iterates over both cases, so each expectation holds for the test
    // origin's table and for the build's live check alike.
    return {{"test origin", std::string(kTestOrigin), table}, {"build origin", VARN_SERVICE_ORIGIN_TEXT, live}};
}

// Variants of an origin's URL that must not count as the origin.
std::vector<std::string> foreign_urls(const std::string& origin) {
    // The origin must parse, because its host and port are reused to build the look-alike URLs
    // below.
    auto url = util::parse_url(origin);
    EXPECT_TRUE(url.has_value());
    const std::string host = url->host;
    // port is kept only when the origin has one. other_port is :8443 for an origin without a port
    // and empty otherwise, so the ninth URL always differs from the origin in its port.
    const std::string port = url->port ? ":" + std::to_string(*url->port) : "";
    const std::string other_port = url->port ? "" : ":8443";
    // Each URL differs from the origin in one way: scheme, host, a prefix or suffix on the host,
    // user info placed around the host, port, or the origin moved into a path or query. The last
    // four are not http(s) URLs of the origin at all.
    return {
        "http://" + host + port + "/app",
        "https://other.example/app",
        "https://sub." + host + port + "/app",
        "https://" + host + ".evil" + port + "/app",
        "https://" + host + port + "@evil/app",
        "https://evil\\@" + host + port + "/app",
        "https://" + host + port + ".evil/app",
        "https://" + host + "." + port + "/app",
        "https://" + host + other_port + "/app",
        "wss://" + host + port + "/app",
        "https://evil.example/" + origin + "/app",
        "https://evil.example/?" + origin,
        "about:blank",
        "data:text/html,<p>x</p>",
        "not a url",
        "",
    };
}

TEST(AccessCheck, DecisionTable) {
    for (const auto& o : origins_under_test()) {
        SCOPED_TRACE(o.name);
        const std::string app = o.origin + "/app";
        // admitted and refused both print the key, window and context on failure. refused also
        // requires the exact standard refusal text.
        auto admitted = [&](std::string_view key, std::string_view window, std::string_view context) {
            auto refused = o.decide(key, window, context);
            EXPECT_FALSE(refused.has_value()) << key << " in " << window << " from " << context << ": " << *refused;
        };
        auto refused = [&](std::string_view key, std::string_view window, std::string_view context) {
            auto r = o.decide(key, window, context);
            ASSERT_TRUE(r.has_value()) << key << " in " << window << " from " << context;
            EXPECT_EQ(*r, "Command " + std::string(key) + " not allowed by ACL");
        };

        // agent_execute_tool has the main-only shape: the same context is refused in zorlet, and
        // zorlet's own page URL does not help either.
        admitted("agent_execute_tool", "main", app);
        refused("agent_execute_tool", "zorlet", app);
        refused("agent_execute_tool", "zorlet", o.origin + "/zorlet/index.html");

        // The four capture commands are open to the capture window from the local context; no
        // remote entry names capture.
        for (auto key : {"get_capture_layout", "copy_image_to_clipboard", "complete_capture", "cancel_capture"}) {
            admitted(key, "capture", "local");
        }
        // show_main and start_capture_overlay have the zorlet-and-main shape, so capture is
        // refused for them even locally.
        refused("show_main", "capture", "local");
        refused("start_capture_overlay", "capture", "local");

        // The desktop-files commands have no window check of their own.
        refused("read_text_file", "zorlet", o.origin + "/zorlet/index.html");
        refused("write_text_file", "zorlet", "local");

        // Any path, query and fragment of the origin, any case of its host,
        // with or without user info.
        auto parsed = util::parse_url(o.origin);
        // An upper-cased host and added user info must both still count as the origin.
        std::string upper_host = parsed->host;
        // The cast to unsigned char keeps std::toupper defined for bytes above 127.
        for (auto& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const std::string port = parsed->port ? ":" + std::to_string(*parsed->port) : "";
        for (const std::string& url :
             {app, o.origin, o.origin + "/", o.origin + "/zorlet/index.html", o.origin + "/deep/link?x=1&y=2#frag",
              "HTTPS://" + upper_host + port + "/app", "https://user:pw@" + parsed->host + port + "/app"}) {
            admitted("show_zorlet", "main", url);
            admitted("show_zorlet", "zorlet", url);
            admitted("agent_task_begin", "main", url);
        }

        // Whatever a page command's shape, these are all refused: look-alike URLs in main or
        // zorlet, a remote page in capture, an unknown or empty window label, and "Main" with a
        // capital, so labels are matched exactly.
        for (auto key : kPageCommands) {
            for (const auto& url : foreign_urls(o.origin)) {
                refused(key, "main", url);
                refused(key, "zorlet", url);
            }
            refused(key, "capture", app);
            refused(key, "other", "local");
            refused(key, "other", app);
            refused(key, "", "local");
            refused(key, "Main", app);
        }
    }
}

// For each page command in main, zorlet and capture, the local and remote decisions must match the
// L[...] and R[...] entries of its hand-written shape. Outside capture, the two must also agree,
// so built-in pages and service pages get the same commands.
TEST(AccessCheck, BuiltInPagesHaveTheSameOwnCommandsAsServicePages) {
    for (const auto& o : origins_under_test()) {
        SCOPED_TRACE(o.name);
        for (auto key : kPageCommands) {
            // at throws for a page command missing from kOwnShapes, which fails the test.
            auto shape = kOwnShapes.at(std::string(key));
            for (std::string window : {"main", "zorlet", "capture"}) {
                bool local = !o.decide(key, window, "local").has_value();
                bool remote = !o.decide(key, window, o.origin + "/app").has_value();
                bool expected_local = std::find(shape->begin(), shape->end(), "L[" + window + "]") != shape->end();
                bool expected_remote = std::find(shape->begin(), shape->end(), "R[" + window + "]") != shape->end();
                EXPECT_EQ(local, expected_local) << key << " " << window;
                EXPECT_EQ(remote, expected_remote) << key << " " << window;
                if (window != "capture") {
                    EXPECT_EQ(local, remote) << key << " " << window;
                }
            }
        }
    }
}

// Each spelling differs from a known key by case, surrounding whitespace or a newline, one letter,
// dashes for underscores, or by being a permission or group id, an empty name or a bare plugin
// prefix. All must be refused both locally and remotely.
TEST(AccessCheck, NamesTheDispatcherDoesNotKnowAreRefusedByExactKey) {
    for (const auto& o : origins_under_test()) {
        SCOPED_TRACE(o.name);
        for (std::string key :
             {"Agent_execute_tool", "AGENT_EXECUTE_TOOL", "agent_execute_tool ", " agent_execute_tool",
              "agent_execute_too", "agent_execute_tools", "agent-execute-tool", "agent_execute_tool\n", "",
              "plugin:", "plugin:app|", "allow-agent-execute-tool", "desktop-agent"}) {
            for (std::string context : {std::string("local"), o.origin + "/app"}) {
                auto r = o.decide(key, "main", context);
                ASSERT_TRUE(r.has_value()) << "[" << key << "]";
                EXPECT_EQ(*r, "Command " + key + " not allowed by ACL");
            }
        }
    }
}

TEST(AccessCheck, FrameworkOperations) {
    // granted holds every plugin:<plugin>|<op> key that kFrameworkRows opens.
    std::set<std::string> granted;
    for (const auto& [plugin, ops] : kFrameworkRows) {
        for (const auto& op : ops) granted.insert("plugin:" + plugin + "|" + op);
    }
    // Every catalogue operation without a row: refused in every window and
    // context.
    std::set<std::string> closed;
    // closed collects each operation that some catalogue permission allows but that has no granted
    // row. The app manifest is skipped because it holds the page commands, not framework
    // operations.
    for (const auto& [manifest, m] : test_configuration().catalogue) {
        if (manifest == kAppManifestKey) continue;
        // "core:window" becomes "window" to match the key form of granted. Manifests without the
        // core: prefix, such as global-shortcut, keep their full name.
        std::string plugin = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
        for (const auto& [id, record] : m.permissions) {
            for (const auto& op : record.commands_allowed) {
                auto key = "plugin:" + plugin + "|" + op;
                if (!granted.contains(key)) closed.insert(key);
            }
        }
    }
    // 8 app, 5 shortcut, 14 web-view and 51 window operations stay closed.
    EXPECT_EQ(closed.size(), 8u + 5u + 14u + 51u);
    // These operations are checked by name, so a matching total cannot hide one of them being
    // granted.
    for (auto key :
         {"plugin:app|exit", "plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:global-shortcut|register",
          "plugin:global-shortcut|unregister_all", "plugin:webview|create_webview",
          "plugin:webview|create_webview_window", "plugin:webview|webview_close", "plugin:window|set_title",
          "plugin:window|show", "plugin:window|hide", "plugin:window|set_focus", "plugin:window|close",
          "plugin:window|toggle_maximize", "plugin:window|maximize", "plugin:window|unmaximize"}) {
        EXPECT_TRUE(closed.contains(key)) << key;
    }

    for (const auto& o : origins_under_test()) {
        SCOPED_TRACE(o.name);
        const std::string app = o.origin + "/app";
        // Granted operations follow kFrameworkRow: main and zorlet are admitted locally or from
        // the origin, capture only locally, and another origin or unknown window never.
        for (const auto& key : granted) {
            for (std::string window : {"main", "zorlet"}) {
                EXPECT_FALSE(o.decide(key, window, app).has_value()) << key << " " << window;
                EXPECT_FALSE(o.decide(key, window, "local").has_value()) << key << " " << window;
                EXPECT_TRUE(o.decide(key, window, "https://other.example/app").has_value()) << key << " " << window;
            }
            EXPECT_FALSE(o.decide(key, "capture", "local").has_value()) << key;
            EXPECT_TRUE(o.decide(key, "capture", app).has_value()) << key;
            EXPECT_TRUE(o.decide(key, "other", "local").has_value()) << key;
            EXPECT_TRUE(o.decide(key, "other", app).has_value()) << key;
        }
        // Closed operations are refused in every window and context, with the text from
        // access_refused_text(key).
        for (const auto& key : closed) {
            for (std::string window : {"main", "zorlet", "capture", "other"}) {
                for (std::string context : {std::string("local"), app}) {
                    auto r = o.decide(key, window, context);
                    ASSERT_TRUE(r.has_value()) << key << " " << window << " " << context;
                    EXPECT_EQ(*r, access_refused_text(key));
                }
            }
        }
    }
}

// A deny permission granted to a window wins over its allow entries.
TEST(AccessCheck, DeniedRowsRefuseBeforeAllowedOnes) {
    // Inserts deny-read-text-file into the list that holds desktop-files, which itself still
    // allows read_text_file.
    std::string text(builtin_description());
    const std::string from = "\"desktop-files\", \"desktop-login\"";
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), "\"desktop-files\", \"deny-read-text-file\", \"desktop-login\"");
    auto config = expand_description(text, kTestOrigin);
    ASSERT_TRUE(config.has_value()) << config.error();
    // The one deny permission gives exactly one denied row.
    ASSERT_EQ(config->access.denied.size(), 1u);
    const std::string app = std::string(kTestOrigin) + "/app";
    auto read = config->access.check("read_text_file", "main", {}, CallOrigin::from_context(app));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Command read_text_file not allowed by ACL");
    // list_directory, also granted through desktop-files, is still admitted with its single
    // matching entry, so only the denied command is affected.
    auto list = config->access.check("list_directory", "main", {}, CallOrigin::from_context(app));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
}

TEST(AccessCheck, AdmittedCallsCarryTheirMatchingEntries) {
    const auto& table = test_configuration().access;
    auto local_main = table.check("plugin:window|title", "main", {}, CallOrigin::from_context("local"));
    ASSERT_TRUE(local_main.has_value());
    EXPECT_EQ(local_main->size(), 2u);  // the shared entry and main's local one
    // A remote call from zorlet to cancel_capture is expected to match one entry, the remote one,
    // even though its row also holds a local zorlet entry.
    auto remote =
        table.check("cancel_capture", "zorlet", {}, CallOrigin::from_context(std::string(kTestOrigin) + "/x"));
    ASSERT_TRUE(remote.has_value());
    ASSERT_EQ(remote->size(), 1u);
    EXPECT_FALSE((*remote)[0]->local);
}

}  // namespace
}  // namespace varn::config
