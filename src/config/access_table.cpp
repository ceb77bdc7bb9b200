/*
 * Compiles capability records into an AccessTable of allowed and denied rows keyed by command key,
 * and checks calls against that table. AccessCompiler keeps a catalogue of manifests: the app
 * manifest holds allow/deny pairs and group permissions, and each plugin adds a manifest with a
 * default set. add_capability resolves permission references against this catalogue, so the groups
 * and plugins it names must be added first. take_table then hands over the finished table.
 * AccessTable::check looks at the denied rows by context before it collects the matching allowed
 * entries.
 */
#include "config/access_table.hpp"

#include "config/texts.hpp"

#include <algorithm>

namespace varn::config {
namespace {

// Replaced in remote sources by the origin given to the compiler; only the first occurrence in a
// source is replaced.
constexpr std::string_view kOriginPlaceholder = "${origin}";

// For example, "read_text_file" becomes "read-text-file", the form used in permission identifiers.
std::string dashed(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

Result<OriginPattern> compile_origin_pattern(std::string_view source) {
    auto bad = [&](std::string_view why) {
        return std::unexpected("URL pattern " + std::string(source) + " does not compile: " + std::string(why));
    };
    if (!source.ends_with("/*")) return bad("it must be an origin followed by /*");
    // Only the "*" is dropped, so the parsed URL keeps "/" as its path, which the check below
    // requires.
    auto url = util::parse_url(source.substr(0, source.size() - 1));
    if (!url) return bad(url.error());
    if (!url->has_authority || url->host.empty() || url->user || url->password || url->query || url->fragment ||
        url->path != "/") {
        return bad("it must be an origin followed by /*");
    }
    if (url->origin() + "/*" != source) return bad("the origin is not in its normal form");
    auto port = url->effective_port();
    if (!port) return bad("the scheme has no default port");
    return OriginPattern{std::string(source), url->scheme, url->host, *port};
}

Result<void> check_window_pattern(const std::string& pattern) {
    // label_matches compares exact strings, so glob characters are refused rather than silently
    // never matching.
    if (pattern.empty() || pattern.find_first_of("*?[]{}!\\") != std::string::npos) {
        return std::unexpected("window pattern \"" + pattern + "\" is not a plain window label");
    }
    return {};
}

// Plugin keys lose a "core:" prefix: manifest "core:window" with command "show" gives
// "plugin:window|show".
std::string command_key(const std::string& manifest, const std::string& command) {
    if (manifest == kAppManifestKey) return command;
    std::string_view plugin = manifest;
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return "plugin:" + std::string(plugin) + "|" + command;
}

// These pointers point into catalogue_ and are used only inside add_capability, while the
// catalogue is not changed.
struct Resolved {
    const std::string* manifest;
    const PermissionRecord* record;
};

// Expands a permission reference into the records it stands for: a set for
// its entries, "M:default" for manifest M's default set, a permission for
// itself. Bare names refer to the manifest the reference stands in.
Result<void> resolve_reference(const Catalogue& catalogue, const std::string& reference,
                               const std::string& current_manifest, int depth, std::vector<Resolved>& out) {
    // The depth limit stops sets that refer to each other from recursing forever.
    if (depth > kMaxPermissionNesting) return std::unexpected("permission " + reference + " nests too deeply");
    std::string manifest_key = current_manifest;
    std::string name = reference;
    // The last colon splits the reference: "core:window:default" gives manifest "core:window" and
    // name "default".
    if (auto colon = reference.rfind(':'); colon != std::string::npos) {
        manifest_key = reference.substr(0, colon);
        name = reference.substr(colon + 1);
    }
    auto manifest = catalogue.find(manifest_key);
    if (manifest == catalogue.end()) return std::unexpected("unknown permission " + reference);
    const Manifest& m = manifest->second;
    const PermissionSet* set = nullptr;
    // "default" selects the default set only when the manifest has one; otherwise the name is
    // looked up as a set, then as a permission.
    if (name == "default" && m.default_permission) {
        set = &*m.default_permission;
    } else if (auto s = m.permission_sets.find(name); s != m.permission_sets.end()) {
        set = &s->second;
    }
    if (set) {
        for (const auto& entry : set->permissions) {
            // Entries are resolved against the set's own manifest, so bare names inside a plugin
            // set stay in that plugin.
            if (auto r = resolve_reference(catalogue, entry, manifest->first, depth + 1, out); !r) return r;
        }
        return {};
    }
    auto p = m.permissions.find(name);
    if (p == m.permissions.end()) return std::unexpected("unknown permission " + reference);
    // The same record may be pushed more than once; add_capability removes the repeats by key.
    out.push_back(Resolved{&manifest->first, &p->second});
    return {};
}

PermissionRecord allow_record(const std::string& command) {
    return PermissionRecord{"allow-" + dashed(command), std::nullopt, {command}, {}};
}
PermissionRecord deny_record(const std::string& command) {
    return PermissionRecord{"deny-" + dashed(command), std::nullopt, {}, {command}};
}

// Adds both permissions of every operation to a manifest; a name that would
// repeat a permission is an error.
Result<void> add_command_pairs(Manifest& m, const std::vector<std::string>& commands, std::string_view where) {
    for (const auto& c : commands) {
        if (c.empty()) return std::unexpected(std::string(where) + " names an empty command");
        auto allow = allow_record(c);
        auto deny = deny_record(c);
        // emplace would quietly keep an existing record, so a clash is reported before anything is
        // inserted.
        if (m.permissions.contains(allow.identifier) || m.permissions.contains(deny.identifier)) {
            return std::unexpected(std::string(where) + " names " + c + " twice");
        }
        m.permissions.emplace(allow.identifier, allow);
        m.permissions.emplace(deny.identifier, deny);
    }
    return {};
}

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::find(patterns.begin(), patterns.end(), label) != patterns.end();
}

}  // namespace

// The app manifest exists from construction, so add_group can dereference find() without checking
// it.
AccessCompiler::AccessCompiler(std::string_view origin) : origin_(origin) {
    catalogue_.emplace(std::string(kAppManifestKey), Manifest{});
}

Result<void> AccessCompiler::add_group(const std::string& group, const std::vector<std::string>& commands) {
    Manifest& app = catalogue_.find(kAppManifestKey)->second;
    if (commands.empty()) return std::unexpected("group " + group + " is empty");
    for (const auto& c : commands) {
        if (!grouped_commands_.insert(c).second) return std::unexpected("command " + c + " is in more than one group");
    }
    if (auto added = add_command_pairs(app, commands, "group " + group); !added) return added;
    // The group name itself becomes a permission listing every command in the group, so it must
    // not clash with an allow-/deny- name.
    if (app.permissions.contains(group)) return std::unexpected("group " + group + " repeats a permission name");
    app.permissions.emplace(group, PermissionRecord{group, std::nullopt, commands, {}});
    return {};
}

Result<void> AccessCompiler::add_plugin(const std::string& key, const std::vector<std::string>& operations,
                                        const std::vector<std::string>& defaults) {
    Manifest m;
    if (auto added = add_command_pairs(m, operations, "plugins[" + key + "]"); !added) return added;
    // Default entries are not checked here; an unknown name fails only when a capability resolves
    // it.
    m.default_permission = PermissionSet{"default", "", defaults};
    catalogue_.emplace(key, std::move(m));
    return {};
}

Result<void> AccessCompiler::add_capability(const CapabilityRecord& cap) {
    const std::string where = "capabilities[" + cap.identifier + "]";
    if (!capability_ids_.insert(cap.identifier).second)
        return std::unexpected("capability " + cap.identifier + " is defined twice");
    if (cap.windows.empty()) return std::unexpected(where + " names no window");
    for (const auto& w : cap.windows) {
        if (auto ok = check_window_pattern(w); !ok) return std::unexpected(where + ": " + ok.error());
    }
    std::vector<OriginPattern> remotes;
    for (auto source : cap.remote) {
        if (auto at = source.find(kOriginPlaceholder); at != std::string::npos) {
            source.replace(at, kOriginPlaceholder.size(), origin_);
        }
        auto pattern = compile_origin_pattern(source);
        if (!pattern) return std::unexpected(where + ": " + pattern.error());
        remotes.push_back(*pattern);
    }

    std::vector<Resolved> resolved;
    for (const auto& p : cap.permissions) {
        // Resolution starts in the app manifest, so bare names in a capability mean app
        // permissions or groups.
        if (auto ok = resolve_reference(catalogue_, p, std::string(kAppManifestKey), 0, resolved); !ok) {
            return std::unexpected(where + ": " + ok.error());
        }
    }
    // One entry per context for every command the capability reaches,
    // however many of its permissions name that command.
    auto add_entries = [&](std::map<std::string, std::vector<AccessEntry>, std::less<>>& rows, const std::string& key) {
        // rows[key] creates the row even when the capability has no context to add, which
        // take_table later cleans up.
        auto& row = rows[key];
        if (cap.local) row.push_back(AccessEntry{true, std::nullopt, cap.windows, {}, std::nullopt});
        for (const auto& pattern : remotes) row.push_back(AccessEntry{false, pattern, cap.windows, {}, std::nullopt});
    };
    // These sets are per capability: another capability naming the same key adds its own entries
    // to the same row.
    std::set<std::string> allowed_keys, denied_keys;
    for (const auto& [manifest, record] : resolved) {
        for (const auto& c : record->commands_allowed) {
            auto key = command_key(*manifest, c);
            if (allowed_keys.insert(key).second) add_entries(table_.allowed, key);
        }
        for (const auto& c : record->commands_denied) {
            auto key = command_key(*manifest, c);
            if (denied_keys.insert(key).second) add_entries(table_.denied, key);
        }
    }
    return {};
}

AccessTable AccessCompiler::take_table() {
    // A capability with neither a local nor a remote context grants nothing;
    // drop rows that ended up empty so "a row" always means "some entry".
    std::erase_if(table_.allowed, [](const auto& row) { return row.second.empty(); });
    std::erase_if(table_.denied, [](const auto& row) { return row.second.empty(); });
    table_.app_acl = true;
    return std::move(table_);
}

// Only scheme, host and effective port are compared, so every page path under the origin matches.
bool OriginPattern::matches(const util::Url& url) const {
    return url.has_authority && url.scheme == scheme && url.host == host && url.effective_port() == port;
}

bool OriginPattern::matches(std::string_view url_text) const {
    auto url = util::parse_url(url_text);
    return url && matches(*url);
}

CallOrigin CallOrigin::from_context(std::string_view context) {
    // The exact local marker means a built-in page; any other text is kept as the page URL and
    // parsed in check.
    if (context == kLocalContext) return CallOrigin{true, {}};
    return CallOrigin{false, std::string(context)};
}

Result<std::vector<const AccessEntry*>> AccessTable::check(std::string_view key, std::string_view window_label,
                                                           std::string_view webview_label,
                                                           const CallOrigin& origin) const {
    // A page URL that does not parse matches no remote entry.
    std::optional<util::Url> page;
    if (!origin.local) {
        if (auto parsed = util::parse_url(origin.url)) page = std::move(*parsed);
    }
    auto context_matches = [&](const AccessEntry& e) {
        // A local call matches only local entries, and a remote call only remote entries whose
        // origin pattern matches the parsed page.
        if (origin.local) return e.local;
        return !e.local && e.remote && page && e.remote->matches(*page);
    };
    auto entry_matches = [&](const AccessEntry& e) {
        return context_matches(e) &&
               (label_matches(e.windows, window_label) || label_matches(e.webviews, webview_label));
    };
    // Deny rows are checked first, so a matching deny wins over any allow entry.
    if (auto denied_row = denied.find(key); denied_row != denied.end()) {
        // A deny entry refuses by context alone, whatever window calls.
        for (const auto& e : denied_row->second) {
            if (context_matches(e)) return std::unexpected(access_refused_text(key));
        }
    }
    std::vector<const AccessEntry*> matched;
    if (auto row = allowed.find(key); row != allowed.end()) {
        for (const auto& e : row->second) {
            if (entry_matches(e)) matched.push_back(&e);
        }
    }
    // A key with no allowed row also ends here, so an unlisted command is refused.
    if (matched.empty()) return std::unexpected(access_refused_text(key));
    return matched;
}

}  // namespace varn::config
