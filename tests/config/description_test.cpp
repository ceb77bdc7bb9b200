/*
 * Tests the configuration expanded from the built-in description: identity, package and build
 * settings, the window table, the permission catalogue with its page-command allow/deny pairs and
 * groups, and the framework manifests. Most tests read the shared test_configuration, which is
 * expanded against the fixed test origin. One test instead goes through build_configuration,
 * service_origin and shared_configuration to check they all carry the build's origin.
 * BrokenDescriptionsFailToBuild edits the description one substring at a time, or changes the
 * origin. It expects expand_description to fail with a message containing a given part.
 */
#include "config/configuration.hpp"
#include "config/texts.hpp"
#include "config_fixture.hpp"
#include "service_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace varn::config {
namespace {

using testing::kPageCommands;
using testing::kTestOrigin;
using testing::test_configuration;

TEST(Description, IdentityPackageAndBuildSettings) {
    const auto& c = test_configuration();
    EXPECT_EQ(c.identity.product_name, "VARN");
    EXPECT_EQ(c.identity.version, "0.3.3");
    EXPECT_EQ(c.identity.identifier, "app.varn.desktop");
    EXPECT_EQ(c.build.dev_url, "http://127.0.0.1:1420/app");
    EXPECT_EQ(c.build.frontend_dist, "../ui-online");
    EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.ico"}));
    EXPECT_EQ(c.package.name, "VARN");
    EXPECT_EQ(c.package.version, "0.3.3");
    // The version string is also split into numbers: "0.3.3" gives major 0, minor 3 and patch 3.
    EXPECT_EQ(std::tie(c.package.major, c.package.minor, c.package.patch), std::make_tuple(0u, 3u, 3u));
    EXPECT_EQ(c.package.authors, "VARN");
    EXPECT_EQ(c.package.description, "VOZE Rizuzav native client");
    EXPECT_EQ(c.package.package_name, "varn-desktop");
    // service_origin is the origin handed to expand_description.
    EXPECT_EQ(c.service_origin, kTestOrigin);
}

TEST(Description, WindowTable) {
    // The rows are filled positionally in declaration order, so after the two sizes and optional
    // minimums the booleans run: center, resizable, fullscreen, visible, decorations, on_top,
    // skip_taskbar.
    struct Expected {
        const char* label;
        bool create;
        std::string url;
        bool builtin;
        const char* title;
        double width, height;
        std::optional<double> min_width, min_height;
        bool center, resizable, fullscreen, visible, decorations, on_top, skip_taskbar;
    };
    const std::string origin(kTestOrigin);
    // capture alone has create and builtin set, a relative page name and no minimum size. main and
    // zorlet load pages under the origin, and zorlet starts hidden and on top.
    const Expected expected[] = {
        {"main", false, origin + "/app", false, "VARN · 联网桌面测试版", 1440, 900, 1050, 680, true, true, false, true,
         true, false, false},
        {"zorlet", false, origin + "/zorlet/index.html", false, "Zorlet · VARN", 980, 760, 620, 520, true, true, false,
         false, true, true, false},
        {"capture", true, "capture.html", true, "VARN Screenshot", 800, 600, std::nullopt, std::nullopt, false, false,
         true, false, false, true, true},
    };
    const auto& windows = test_configuration().windows;
    // This assertion stops the index loop from reading past the expected array if the table grows.
    ASSERT_EQ(windows.size(), std::size(expected));
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.label);
        EXPECT_EQ(w.label, e.label);
        EXPECT_EQ(w.create, e.create);
        EXPECT_EQ(w.url, e.url);
        EXPECT_EQ(w.builtin_url, e.builtin);
        EXPECT_EQ(w.title, e.title);
        EXPECT_EQ(w.width, e.width);
        EXPECT_EQ(w.height, e.height);
        EXPECT_EQ(w.min_width, e.min_width);
        EXPECT_EQ(w.min_height, e.min_height);
        EXPECT_EQ(w.center, e.center);
        EXPECT_EQ(w.resizable, e.resizable);
        EXPECT_EQ(w.fullscreen, e.fullscreen);
        EXPECT_EQ(w.visible, e.visible);
        EXPECT_EQ(w.decorations, e.decorations);
        EXPECT_EQ(w.always_on_top, e.on_top);
        EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
        // Not named by the description: the framework's defaults.
        EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focus && w.focusable);
        // find_window must return the element stored in windows itself, and nullptr for an unknown
        // label.
        EXPECT_EQ(test_configuration().find_window(e.label), &w);
    }
    EXPECT_EQ(test_configuration().find_window("other"), nullptr);
}

TEST(Description, BuiltInDescriptionUsesTheBuildOrigin) {
    // Expands the same description against VARN_SERVICE_ORIGIN_TEXT instead of the test origin, so
    // main's URL is built from the build origin too.
    auto built = build_configuration();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->service_origin, VARN_SERVICE_ORIGIN_TEXT);
    EXPECT_EQ(service_origin(), VARN_SERVICE_ORIGIN_TEXT);
    EXPECT_EQ(built->find_window("main")->url, std::string(VARN_SERVICE_ORIGIN_TEXT) + "/app");
    ASSERT_NE(shared_configuration(), nullptr);
    EXPECT_EQ(shared_configuration()->service_origin, VARN_SERVICE_ORIGIN_TEXT);
}

TEST(Catalogue, AppManifestHoldsPairsAndGroups) {
    const auto& catalogue = test_configuration().catalogue;
    auto it = catalogue.find(kAppManifestKey);
    ASSERT_NE(it, catalogue.end());
    const Manifest& app = it->second;
    EXPECT_FALSE(app.default_permission.has_value());
    EXPECT_TRUE(app.permission_sets.empty());
    // An allow and a deny entry for each page command, and the seven groups.
    ASSERT_EQ(app.permissions.size(), 2 * kPageCommands.size() + 7);
    std::map<std::string, int> by_prefix;
    for (const auto& [id, record] : app.permissions) {
        EXPECT_EQ(id, record.identifier);
        EXPECT_FALSE(record.description.has_value()) << id;
        // The prefix runs up to and including the first dash: allow-show-main counts under allow-
        // and desktop-files under desktop-. An id without a dash would count under the empty
        // prefix.
        by_prefix[id.substr(0, id.find('-') + 1)]++;
    }
    const int commands = static_cast<int>(kPageCommands.size());
    EXPECT_EQ(by_prefix, (std::map<std::string, int>{{"allow-", commands}, {"deny-", commands}, {"desktop-", 7}}));

    for (auto name : kPageCommands) {
        // Permission ids use dashes where command names use underscores, so read_text_file gives
        // allow-read-text-file and deny-read-text-file.
        std::string dashed(name);
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        SCOPED_TRACE(dashed);
        ASSERT_TRUE(app.permissions.contains("allow-" + dashed));
        ASSERT_TRUE(app.permissions.contains("deny-" + dashed));
        const auto& allow = app.permissions.at("allow-" + dashed);
        const auto& deny = app.permissions.at("deny-" + dashed);
        EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{std::string(name)});
        EXPECT_TRUE(allow.commands_denied.empty());
        EXPECT_TRUE(deny.commands_allowed.empty());
        EXPECT_EQ(deny.commands_denied, std::vector<std::string>{std::string(name)});
    }

    // desktop-files lists its seven commands in the same order as the fixture's command list.
    const auto& files = app.permissions.at("desktop-files");
    EXPECT_EQ(files.commands_allowed,
              (std::vector<std::string>{"list_grants", "choose_folder", "revoke_folder", "list_directory",
                                        "read_text_file", "write_text_file", "open_local_file"}));
    EXPECT_TRUE(files.commands_denied.empty());
}

TEST(Catalogue, GroupsHoldEveryPageCommandExactlyOnce) {
    const auto& config = test_configuration();
    std::vector<std::string> names = config.command_names();
    // Comparing multisets makes a name listed twice fail just as a missing one does.
    std::multiset<std::string> in_groups(names.begin(), names.end());
    std::multiset<std::string> commands(kPageCommands.begin(), kPageCommands.end());
    EXPECT_EQ(in_groups, commands);

    // The group sizes add up to 32, the page command count.
    const std::map<std::string, std::size_t> sizes = {
        {"desktop-agent", 7}, {"desktop-applications", 4}, {"desktop-capture", 4}, {"desktop-cloud", 2},
        {"desktop-files", 7}, {"desktop-login", 1},        {"desktop-window", 7}};
    std::map<std::string, std::size_t> actual;
    for (const auto& [group, list] : config.groups) actual[group] = list.size();
    EXPECT_EQ(actual, sizes);
}

TEST(Catalogue, FrameworkManifests) {
    struct Expected {
        const char* key;
        std::size_t permissions;
        std::size_t default_entries;
    };
    // core has no permissions of its own, and its nine default entries are the core plugins'
    // default sets. global-shortcut has an empty default set.
    const Expected expected[] = {
        {"core", 0, 9},          {"core:app", 32, 8},      {"core:event", 8, 4},       {"core:image", 10, 5},
        {"core:menu", 44, 22},   {"core:path", 16, 8},     {"core:resources", 2, 1},   {"core:tray", 24, 12},
        {"core:webview", 36, 4}, {"core:window", 158, 28}, {"global-shortcut", 10, 0},
    };
    const auto& catalogue = test_configuration().catalogue;
    // The +1 is the app manifest, which is not listed here.
    EXPECT_EQ(catalogue.size(), std::size(expected) + 1);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        auto it = catalogue.find(e.key);
        ASSERT_NE(it, catalogue.end());
        const Manifest& m = it->second;
        EXPECT_EQ(m.permissions.size(), e.permissions);
        ASSERT_TRUE(m.default_permission.has_value());
        EXPECT_EQ(m.default_permission->identifier, "default");
        EXPECT_EQ(m.default_permission->description, "");
        EXPECT_EQ(m.default_permission->permissions.size(), e.default_entries);
        EXPECT_TRUE(m.permission_sets.empty());
        for (const auto& [id, record] : m.permissions) {
            // Every framework permission names exactly one command, either allowed or denied.
            EXPECT_EQ(record.commands_allowed.size() + record.commands_denied.size(), 1u) << id;
            EXPECT_FALSE(record.description.has_value());
        }
    }
    EXPECT_EQ(catalogue.at("core").default_permission->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(catalogue.at("core:app").default_permission->permissions,
              (std::vector<std::string>{"allow-version", "allow-name", "allow-framework-version", "allow-identifier",
                                        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                        "allow-supports-multiple-windows"}));
    const auto& emit_to = catalogue.at("core:event").permissions.at("allow-emit-to");
    EXPECT_EQ(emit_to.commands_allowed, std::vector<std::string>{"emit_to"});
    const auto& deny = catalogue.at("core:window").permissions.at("deny-set-visible-on-all-workspaces");
    EXPECT_EQ(deny.commands_denied, std::vector<std::string>{"set_visible_on_all_workspaces"});
}

// Each case breaks the built-in description in one place; start-up must then
// stop instead of running with a partial table.
TEST(Description, BrokenDescriptionsFailToBuild) {
    const std::string good(builtin_description());
    // For a from text not found in the description, replaced reports it and returns the
    // description unchanged. That case then also fails its build assertion.
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto at = good.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        std::string s = good;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string origin;
        const char* error_part;
    };
    const std::string origin(kTestOrigin);
    // The last three cases keep the description intact and change only the origin. Plain http, a
    // path and a trailing slash are each rejected as a service origin.
    const Case cases[] = {
        {"not json", "{", origin, "application description"},
        {"duplicate key", replaced("\"identity\": {", "\"identity\": {\"version\": \"1\","), origin, "duplicate"},
        {"unknown group reference", replaced("\"desktop-files\", \"desktop-login\"", "\"desktop-filez\""), origin,
         "unknown permission desktop-filez"},
        {"unknown plugin reference", replaced("\"core:tray:default\"]", "\"core:trays:default\"]"), origin,
         "unknown permission core:trays:default"},
        {"command in two groups",
         replaced("\"desktop-login\": [\"browser_login\"", "\"desktop-login\": [\"show_main\""), origin,
         "show_main is in more than one group"},
        {"pattern without /*", replaced("\"${origin}/*\"]", "\"${origin}/app\"]"), origin, "does not compile"},
        {"pattern with a path", replaced("\"${origin}/*\"]", "\"${origin}/app/*\"]"), origin, "does not compile"},
        {"glob window label", replaced("\"windows\": [\"zorlet\"]", "\"windows\": [\"zor*\"]"), origin,
         "not a plain window label"},
        {"set that refers to itself", replaced("\"core:tray:default\"]", "\"core:tray:default\", \"core:default\"]"),
         origin, "nests too deeply"},
        {"missing window title", replaced("\"title\": \"Zorlet · VARN\",", ""), origin, "windows[zorlet].title"},
        {"bad package version",
         replaced("\"version\": \"0.3.3\",\n    \"authors\"", "\"version\": \"0.3\",\n    \"authors\""), origin,
         "package.version"},
        {"plain http origin", good, "http://varn.example", "service origin"},
        {"origin with a path", good, "https://varn.example/app", "service origin"},
        {"origin with a trailing slash", good, "https://varn.example/", "service origin"},
    };
    // Only part of each error message is matched, so the wording around that part may change
    // without breaking the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = expand_description(c.text, c.origin);
        ASSERT_FALSE(built.has_value());
        EXPECT_NE(built.error().find(c.error_part), std::string::npos) << built.error();
    }
}

}  // namespace
}  // namespace varn::config
