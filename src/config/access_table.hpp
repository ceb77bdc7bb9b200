#pragma once
// The permission catalogue and the command access table, and their compiler:
// the description's groups, plugins and capabilities go in, in the
// description's order, and a table that admits or refuses every page call
// comes out.
#include "util/result.hpp"
#include "util/url.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varn::config {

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

// One capability of the description: the windows it speaks for, the
// contexts it admits (built-in pages, remote origins) and the permissions it
// grants there.
struct CapabilityRecord {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = false;
    std::vector<std::string> remote;  // "https://host/*"; "${origin}" stands for the service origin
    std::vector<std::string> permissions;
};

// Builds the catalogue and the table. Every step names what is broken: a
// command in two groups, a permission name used twice, an unknown or too
// deeply nested permission reference, a window pattern or a URL pattern that
// does not compile.
class AccessCompiler {
public:
    explicit AccessCompiler(std::string_view origin);

    // The program's own commands of one group: an allow and a deny permission
    // for each, and the group itself as a permission for them all.
    Result<void> add_group(const std::string& group, const std::vector<std::string>& commands);
    // A framework plugin: an allow and a deny permission for each operation,
    // and its default set.
    Result<void> add_plugin(const std::string& key, const std::vector<std::string>& operations,
                            const std::vector<std::string>& defaults);
    // A capability's entries; its permissions may name any group or plugin
    // added before.
    Result<void> add_capability(const CapabilityRecord& capability);

    Catalogue take_catalogue() { return std::move(catalogue_); }
    AccessTable take_table();

private:
    std::string origin_;
    Catalogue catalogue_;
    AccessTable table_;
    std::set<std::string> grouped_commands_;
    std::set<std::string> capability_ids_;
};

}  // namespace varn::config
