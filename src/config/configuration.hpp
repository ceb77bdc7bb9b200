#pragma once
// The application description: identity, the three windows, the permission
// catalogue and the command access table. One built-in description file is
// compiled into the program and expanded once at start-up; nothing changes it
// afterwards.
#include "config/service_origin.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::config {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // also names the application data directory
};

struct BuildSettings {
    std::string dev_url;
    std::string frontend_dist;
};

struct PackageRecord {
    std::string name;
    std::string version;
    unsigned major = 0, minor = 0, patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowRecord {
    std::string label;
    bool create = false;  // made by the framework at start, before setup
    // The service origin's page ("https://host/app"), or a built-in page
    // ("capture.html") when `builtin_url` is set.
    std::string url;
    bool builtin_url = false;
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool center = false;
    bool resizable = true;
    bool maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false;
    bool focus = true, focusable = true;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

// Permission catalogue.
struct PermissionRecord {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_permission;
    std::map<std::string, PermissionRecord> permissions;  // sorted by identifier
    std::map<std::string, PermissionSet> permission_sets;
};

// The program's own permissions live under this key, the framework's under
// "core", "core:app", ..., "global-shortcut".
inline constexpr std::string_view kAppManifestKey = "__app-acl__";
using Catalogue = std::map<std::string, Manifest, std::less<>>;

// Command access table.
//
// A remote pattern "https://host[:port]/*" admits every page whose parsed URL
// has that scheme, host and port; any path, query, fragment or user info.
struct OriginPattern {
    std::string source;  // as written: "https://host/*"
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;  // effective port
    bool matches(std::string_view url) const;
    bool matches(const util::Url& url) const;
};

struct AccessEntry {
    bool local = true;                    // built-in pages
    std::optional<OriginPattern> remote;  // set when not local
    std::vector<std::string> windows;     // plain labels, compared exactly
    std::vector<std::string> webviews;    // empty in this program
    std::optional<std::uint64_t> scope_id;
};

// Where a page call comes from: a built-in page, or a page at a URL.
struct CallOrigin {
    bool local = false;
    std::string url;  // empty when local
    static CallOrigin from_context(std::string_view context);
};

struct AccessTable {
    std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
    std::map<std::uint64_t, std::vector<std::string>> command_scopes;
    std::map<std::string, std::vector<std::string>> global_scopes;
    bool app_acl = true;

    // The entries that admit the call, or the refusal text.
    Result<std::vector<const AccessEntry*>> check(std::string_view key, std::string_view window_label,
                                                  std::string_view webview_label, const CallOrigin& origin) const;
};

struct Configuration {
    Identity identity;
    BuildSettings build;
    std::vector<std::string> icons;
    PackageRecord package;
    std::vector<WindowRecord> windows;  // "main", "zorlet", "capture"
    std::string service_origin;
    // The program's commands by group, in the description's order; every
    // page command is in exactly one group.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    Catalogue catalogue;
    AccessTable access;

    // The first window record with the label.
    const WindowRecord* find_window(std::string_view label) const;
    // The command names, in group order.
    std::vector<std::string> command_names() const;
};

// The built-in description as compiled in.
std::string_view builtin_description();

// Expands a description against a service origin. Any error (bad JSON, an
// unknown permission, a command in two groups, a pattern that does not
// compile) names what is broken.
Result<Configuration> expand_description(std::string_view description_json, std::string_view origin);

// The built-in description expanded against the process's service origin. Start-up
// calls it on its description thread; on failure it writes
// kConfigurationFailedMessage and exits with kConfigurationFailedExitCode.
Result<Configuration> build_configuration();

// The configuration of this process, built on first use; nothing when the
// built-in description is broken (start-up has then already stopped).
const Configuration* shared_configuration();

}  // namespace varn::config
