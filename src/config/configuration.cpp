#include "config/configuration.hpp"

#include "config/embedded.hpp"
#include "config/texts.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace varn::config {
namespace {

using json::Value;

constexpr std::string_view kOriginPlaceholder = "${origin}";

std::string dashed(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Reading the description. Its shape is ours, so a wrong kind is a build
// error of the program, reported with the path of the member.
struct Reader {
    std::string error;

    const Value* member(const Value& object, std::string_view key, std::string_view where) {
        if (!object.is_object()) {
            fail(std::string(where) + " is not an object");
            return nullptr;
        }
        auto it = object.find(key);
        if (it == object.end()) {
            fail(std::string(where) + "." + std::string(key) + " is missing");
            return nullptr;
        }
        return &*it;
    }
    std::string text(const Value& object, std::string_view key, std::string_view where) {
        const Value* v = member(object, key, where);
        if (!v) return {};
        if (!v->is_string()) {
            fail(std::string(where) + "." + std::string(key) + " is not a string");
            return {};
        }
        return v->get<std::string>();
    }
    bool flag(const Value& object, std::string_view key, std::string_view where) {
        const Value* v = member(object, key, where);
        if (!v) return false;
        if (!v->is_boolean()) {
            fail(std::string(where) + "." + std::string(key) + " is not a boolean");
            return false;
        }
        return v->get<bool>();
    }
    double number(const Value& object, std::string_view key, std::string_view where) {
        const Value* v = member(object, key, where);
        if (!v) return 0;
        if (!v->is_number() || v->get<double>() <= 0) {
            fail(std::string(where) + "." + std::string(key) + " is not a positive number");
            return 0;
        }
        return v->get<double>();
    }
    std::optional<double> optional_number(const Value& object, std::string_view key, std::string_view where) {
        if (!object.is_object() || !object.contains(key)) return std::nullopt;
        return number(object, key, where);
    }
    std::vector<std::string> texts(const Value& object, std::string_view key, std::string_view where) {
        const Value* v = member(object, key, where);
        std::vector<std::string> out;
        if (!v) return out;
        if (!v->is_array()) {
            fail(std::string(where) + "." + std::string(key) + " is not a list");
            return out;
        }
        for (const auto& item : *v) {
            if (!item.is_string()) {
                fail(std::string(where) + "." + std::string(key) + " holds a non-string");
                return out;
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    void fail(std::string message) {
        if (error.empty()) error = std::move(message);
    }
};

Result<WindowRecord> read_window(Reader& r, const Value& w, std::string_view origin) {
    WindowRecord rec;
    std::string where = "windows[" + (w.is_object() && w.contains("label") && w["label"].is_string()
                                          ? w["label"].get<std::string>()
                                          : std::string("?")) + "]";
    rec.label = r.text(w, "label", where);
    rec.create = r.flag(w, "create", where);
    if (const Value* url = r.member(w, "url", where)) {
        if (url->is_object() && url->contains("remote") && (*url)["remote"].is_string()) {
            rec.url = std::string(origin) + (*url)["remote"].get<std::string>();
        } else if (url->is_object() && url->contains("builtin") && (*url)["builtin"].is_string()) {
            rec.url = (*url)["builtin"].get<std::string>();
            rec.builtin_url = true;
        } else {
            r.fail(where + ".url is neither {remote} nor {builtin}");
        }
    }
    rec.title = r.text(w, "title", where);
    rec.width = r.number(w, "width", where);
    rec.height = r.number(w, "height", where);
    rec.min_width = r.optional_number(w, "minWidth", where);
    rec.min_height = r.optional_number(w, "minHeight", where);
    rec.center = r.flag(w, "center", where);
    rec.resizable = r.flag(w, "resizable", where);
    rec.fullscreen = r.flag(w, "fullscreen", where);
    rec.visible = r.flag(w, "visible", where);
    rec.decorations = r.flag(w, "decorations", where);
    rec.always_on_top = r.flag(w, "alwaysOnTop", where);
    rec.skip_taskbar = r.flag(w, "skipTaskbar", where);
    if (!r.error.empty()) return std::unexpected(r.error);
    return rec;
}

Result<OriginPattern> compile_origin_pattern(std::string_view source) {
    auto bad = [&](std::string_view why) {
        return std::unexpected("URL pattern " + std::string(source) + " does not compile: " + std::string(why));
    };
    if (!source.ends_with("/*")) return bad("it must be an origin followed by /*");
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
    if (pattern.empty() || pattern.find_first_of("*?[]{}!\\") != std::string::npos) {
        return std::unexpected("window pattern \"" + pattern + "\" is not a plain window label");
    }
    return {};
}

std::string command_key(const std::string& manifest, const std::string& command) {
    if (manifest == kAppManifestKey) return command;
    std::string_view plugin = manifest;
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return "plugin:" + std::string(plugin) + "|" + command;
}

struct Resolved {
    const std::string* manifest;
    const PermissionRecord* record;
};

// Expands a permission reference into the records it stands for: a set for
// its entries, "M:default" for manifest M's default set, a permission for
// itself. Bare names refer to the manifest the reference stands in.
Result<void> resolve_reference(const Catalogue& catalogue, const std::string& reference,
                               const std::string& current_manifest, int depth, std::vector<Resolved>& out) {
    if (depth > kMaxPermissionNesting) return std::unexpected("permission " + reference + " nests too deeply");
    std::string manifest_key = current_manifest;
    std::string name = reference;
    if (auto colon = reference.rfind(':'); colon != std::string::npos) {
        manifest_key = reference.substr(0, colon);
        name = reference.substr(colon + 1);
    }
    auto manifest = catalogue.find(manifest_key);
    if (manifest == catalogue.end()) return std::unexpected("unknown permission " + reference);
    const Manifest& m = manifest->second;
    const PermissionSet* set = nullptr;
    if (name == "default" && m.default_permission) {
        set = &*m.default_permission;
    } else if (auto s = m.permission_sets.find(name); s != m.permission_sets.end()) {
        set = &s->second;
    }
    if (set) {
        for (const auto& entry : set->permissions) {
            if (auto r = resolve_reference(catalogue, entry, manifest->first, depth + 1, out); !r) return r;
        }
        return {};
    }
    auto p = m.permissions.find(name);
    if (p == m.permissions.end()) return std::unexpected("unknown permission " + reference);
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
        if (m.permissions.contains(allow.identifier) || m.permissions.contains(deny.identifier)) {
            return std::unexpected(std::string(where) + " names " + c + " twice");
        }
        m.permissions.emplace(allow.identifier, allow);
        m.permissions.emplace(deny.identifier, deny);
    }
    return {};
}

Result<void> build_catalogue(Reader& r, const Value& doc, Configuration& config) {
    // The program's own manifest: a pair per command and the seven groups.
    Manifest app;
    std::set<std::string> seen;
    const Value* groups = r.member(doc, "groups", "description");
    if (!groups) return std::unexpected(r.error);
    if (!groups->is_object()) return std::unexpected("description.groups is not an object");
    for (const auto& [group, commands_value] : groups->items()) {
        auto commands = r.texts(*groups, group, "groups");
        if (!r.error.empty()) return std::unexpected(r.error);
        if (commands.empty()) return std::unexpected("group " + group + " is empty");
        for (const auto& c : commands) {
            if (!seen.insert(c).second) return std::unexpected("command " + c + " is in more than one group");
        }
        if (auto added = add_command_pairs(app, commands, "group " + group); !added) return added;
        if (app.permissions.contains(group)) return std::unexpected("group " + group + " repeats a permission name");
        app.permissions.emplace(group, PermissionRecord{group, std::nullopt, commands, {}});
        config.groups.emplace_back(group, commands);
    }
    config.catalogue.emplace(std::string(kAppManifestKey), std::move(app));

    const Value* plugins = r.member(doc, "plugins", "description");
    if (!plugins) return std::unexpected(r.error);
    if (!plugins->is_object()) return std::unexpected("description.plugins is not an object");
    for (const auto& [key, plugin] : plugins->items()) {
        if (key == kAppManifestKey) return std::unexpected("plugin key " + key + " is reserved");
        std::string where = "plugins[" + key + "]";
        Manifest m;
        auto operations = r.texts(plugin, "operations", where);
        auto defaults = r.texts(plugin, "default", where);
        if (!r.error.empty()) return std::unexpected(r.error);
        if (auto added = add_command_pairs(m, operations, where); !added) return added;
        m.default_permission = PermissionSet{"default", "", defaults};
        config.catalogue.emplace(key, std::move(m));
    }
    return {};
}

Result<void> build_access_table(Reader& r, const Value& doc, std::string_view origin, Configuration& config) {
    const Value* capabilities = r.member(doc, "capabilities", "description");
    if (!capabilities) return std::unexpected(r.error);
    if (!capabilities->is_array()) return std::unexpected("description.capabilities is not a list");
    std::set<std::string> identifiers;
    for (const auto& cap : *capabilities) {
        std::string id = r.text(cap, "identifier", "capabilities[?]");
        std::string where = "capabilities[" + id + "]";
        auto windows = r.texts(cap, "windows", where);
        bool local = r.flag(cap, "local", where);
        auto remote_sources = r.texts(cap, "remote", where);
        auto permissions = r.texts(cap, "permissions", where);
        if (!r.error.empty()) return std::unexpected(r.error);
        if (!identifiers.insert(id).second) return std::unexpected("capability " + id + " is defined twice");
        if (windows.empty()) return std::unexpected(where + " names no window");
        for (const auto& w : windows) {
            if (auto ok = check_window_pattern(w); !ok) return std::unexpected(where + ": " + ok.error());
        }
        std::vector<OriginPattern> remotes;
        for (auto source : remote_sources) {
            if (auto at = source.find(kOriginPlaceholder); at != std::string::npos) {
                source.replace(at, kOriginPlaceholder.size(), origin);
            }
            auto pattern = compile_origin_pattern(source);
            if (!pattern) return std::unexpected(where + ": " + pattern.error());
            remotes.push_back(*pattern);
        }

        std::vector<Resolved> resolved;
        for (const auto& p : permissions) {
            if (auto ok = resolve_reference(config.catalogue, p, std::string(kAppManifestKey), 0, resolved); !ok) {
                return std::unexpected(where + ": " + ok.error());
            }
        }
        // One entry per context for every command the capability reaches,
        // however many of its permissions name that command.
        auto add_entries = [&](std::map<std::string, std::vector<AccessEntry>, std::less<>>& rows,
                               const std::string& key) {
            auto& row = rows[key];
            if (local) row.push_back(AccessEntry{true, std::nullopt, windows, {}, std::nullopt});
            for (const auto& pattern : remotes) row.push_back(AccessEntry{false, pattern, windows, {}, std::nullopt});
        };
        std::set<std::string> allowed_keys, denied_keys;
        for (const auto& [manifest, record] : resolved) {
            for (const auto& c : record->commands_allowed) {
                auto key = command_key(*manifest, c);
                if (allowed_keys.insert(key).second) add_entries(config.access.allowed, key);
            }
            for (const auto& c : record->commands_denied) {
                auto key = command_key(*manifest, c);
                if (denied_keys.insert(key).second) add_entries(config.access.denied, key);
            }
        }
    }
    // A capability with neither a local nor a remote context grants nothing;
    // drop rows that ended up empty so "a row" always means "some entry".
    std::erase_if(config.access.allowed, [](const auto& row) { return row.second.empty(); });
    std::erase_if(config.access.denied, [](const auto& row) { return row.second.empty(); });
    config.access.app_acl = true;
    return {};
}

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::find(patterns.begin(), patterns.end(), label) != patterns.end();
}

}  // namespace

bool OriginPattern::matches(const util::Url& url) const {
    return url.has_authority && url.scheme == scheme && url.host == host && url.effective_port() == port;
}

bool OriginPattern::matches(std::string_view url_text) const {
    auto url = util::parse_url(url_text);
    return url && matches(*url);
}

CallOrigin CallOrigin::from_context(std::string_view context) {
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
        if (origin.local) return e.local;
        return !e.local && e.remote && page && e.remote->matches(*page);
    };
    auto entry_matches = [&](const AccessEntry& e) {
        return context_matches(e) &&
               (label_matches(e.windows, window_label) || label_matches(e.webviews, webview_label));
    };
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
    if (matched.empty()) return std::unexpected(access_refused_text(key));
    return matched;
}

const WindowRecord* Configuration::find_window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::vector<std::string> Configuration::command_names() const {
    std::vector<std::string> names;
    for (const auto& [group, commands] : groups) names.insert(names.end(), commands.begin(), commands.end());
    return names;
}

std::string_view builtin_description() {
    return {reinterpret_cast<const char*>(embedded::kDescription), embedded::kDescriptionSize};
}

Result<Configuration> expand_description(std::string_view description_json, std::string_view origin) {
    if (auto ok = check_service_origin(origin); !ok) return std::unexpected(ok.error());
    json::ParseOptions options;
    options.refuse_duplicate = [](json::ObjectPath, std::string_view) { return true; };
    auto parsed = json::parse(description_json, options);
    if (!parsed) return std::unexpected("application description: " + parsed.error().text());
    const Value& doc = *parsed;
    if (!doc.is_object()) return std::unexpected("application description is not an object");

    Configuration config;
    config.service_origin = std::string(origin);
    Reader r;
    if (const Value* id = r.member(doc, "identity", "description")) {
        config.identity = Identity{r.text(*id, "productName", "identity"), r.text(*id, "version", "identity"),
                                   r.text(*id, "identifier", "identity")};
    }
    if (const Value* build = r.member(doc, "build", "description")) {
        config.build = BuildSettings{r.text(*build, "devUrl", "build"), r.text(*build, "frontendDist", "build")};
    }
    if (const Value* bundle = r.member(doc, "bundle", "description")) config.icons = r.texts(*bundle, "icons", "bundle");
    if (const Value* pkg = r.member(doc, "package", "description")) {
        PackageRecord& p = config.package;
        p.name = r.text(*pkg, "name", "package");
        p.version = r.text(*pkg, "version", "package");
        p.authors = r.text(*pkg, "authors", "package");
        p.description = r.text(*pkg, "description", "package");
        p.package_name = r.text(*pkg, "packageName", "package");
        unsigned* parts[] = {&p.major, &p.minor, &p.patch};
        std::string_view rest = p.version;
        for (int i = 0; i < 3 && r.error.empty(); ++i) {
            auto dot = rest.find('.');
            std::string_view piece = rest.substr(0, dot);
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
            bool last = i == 2;
            if (ec != std::errc{} || end != piece.data() + piece.size() || piece.empty() ||
                (last != (dot == std::string_view::npos))) {
                r.fail("package.version " + p.version + " is not major.minor.patch");
            }
            if (!last && dot != std::string_view::npos) rest = rest.substr(dot + 1);
        }
    }
    if (!r.error.empty()) return std::unexpected(r.error);

    const Value* windows = r.member(doc, "windows", "description");
    if (!windows || !windows->is_array()) return std::unexpected("description.windows is not a list");
    for (const auto& w : *windows) {
        auto rec = read_window(r, w, origin);
        if (!rec) return std::unexpected(rec.error());
        config.windows.push_back(std::move(*rec));
    }

    if (auto ok = build_catalogue(r, doc, config); !ok) return std::unexpected(ok.error());
    if (auto ok = build_access_table(r, doc, origin, config); !ok) return std::unexpected(ok.error());
    return config;
}

Result<Configuration> build_configuration() { return expand_description(builtin_description(), service_origin()); }

const Configuration* shared_configuration() {
    static const Result<Configuration> built = build_configuration();
    return built ? &*built : nullptr;
}

}  // namespace varn::config
