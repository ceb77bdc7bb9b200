#pragma once
// The application description: identity, the three windows, the permission
// catalogue and the command access table (compiled by access_table.hpp). One
// built-in description file is compiled into the program and expanded once at
// start-up; nothing changes it afterwards.
#include "config/access_table.hpp"
#include "config/service_origin.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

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
