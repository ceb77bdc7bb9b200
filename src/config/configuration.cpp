// Reads the application description. Its groups, plugins and capabilities go
// to the access-table compiler (access_table.cpp) as they are read, so the first
// broken part of the description is the one reported.
#include "config/configuration.hpp"

#include "config/embedded.hpp"
#include "config/texts.hpp"
#include "json/json.hpp"

#include <charconv>

namespace varn::config {
namespace {

using json::Value;

// Reading the description. Its shape is ours, so a wrong kind is a build
// error of the program, reported with the path of the member.
struct Reader {
    std::string error;

    // Returns the member or null; on null it has already recorded "<where> is not an object" or
    // "<where>.<key> is missing". Every typed reader below starts here, so a missing member always
    // gives that type's empty value along with an error.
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
    // A missing or non-string member yields an empty string. Callers must check `error` and not
    // the returned text, since an empty string is also a valid value.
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
    // Zero and negative values are refused along with non-numbers. The 0 returned on failure is
    // never used, because every caller stops once `error` is set.
    double number(const Value& object, std::string_view key, std::string_view where) {
        const Value* v = member(object, key, where);
        if (!v) return 0;
        if (!v->is_number() || v->get<double>() <= 0) {
            fail(std::string(where) + "." + std::string(key) + " is not a positive number");
            return 0;
        }
        return v->get<double>();
    }
    // An absent member gives nullopt with no error, but a member that is present must still pass
    // `number`: "minWidth": 0 records an error rather than reading as unset.
    std::optional<double> optional_number(const Value& object, std::string_view key, std::string_view where) {
        if (!object.is_object() || !object.contains(key)) return std::nullopt;
        return number(object, key, where);
    }
    // A non-string element stops the read, and the strings collected so far are returned with the
    // error set.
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
    // Only the first message is kept, so a batch of reads can run unchecked and still report the
    // earliest broken member.
    void fail(std::string message) {
        if (error.empty()) error = std::move(message);
    }
};

// The label is used in `where` before it is validated, falling back to "?", so messages read like
// "windows[main].width is missing".
Result<WindowRecord> read_window(Reader& r, const Value& w, std::string_view origin) {
    WindowRecord rec;
    std::string where = "windows[" +
                        (w.is_object() && w.contains("label") && w["label"].is_string() ? w["label"].get<std::string>()
                                                                                        : std::string("?")) +
                        "]";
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
    // Width and height are required and must be positive, so the record's defaults never survive.
    // Maximizable, minimizable, closable, focus and focusable are not read here and keep their
    // defaults.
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
    // Every member is read before this one check, so the reported error is the first one in this
    // function's read order.
    if (!r.error.empty()) return std::unexpected(r.error);
    return rec;
}

// The groups and the plugins, compiled as they are read.
Result<void> read_catalogue(Reader& r, const Value& doc, AccessCompiler& compiler, Configuration& config) {
    const Value* groups = r.member(doc, "groups", "description");
    if (!groups) return std::unexpected(r.error);
    if (!groups->is_object()) return std::unexpected("description.groups is not an object");
    for (const auto& [group, commands_value] : groups->items()) {
        // The list is looked up again by key through `texts`, so its errors read "groups.<name> is
        // not a list".
        auto commands = r.texts(*groups, group, "groups");
        if (!r.error.empty()) return std::unexpected(r.error);
        // A group is appended to `config.groups` only after the compiler has accepted it, so the
        // list never holds a group the table lacks.
        if (auto added = compiler.add_group(group, commands); !added) return added;
        config.groups.emplace_back(group, commands);
    }

    const Value* plugins = r.member(doc, "plugins", "description");
    if (!plugins) return std::unexpected(r.error);
    if (!plugins->is_object()) return std::unexpected("description.plugins is not an object");
    for (const auto& [key, plugin] : plugins->items()) {
        // This key holds the program's own permissions in the catalogue, so a plugin may not take
        // it.
        if (key == kAppManifestKey) return std::unexpected("plugin key " + key + " is reserved");
        std::string where = "plugins[" + key + "]";
        auto operations = r.texts(plugin, "operations", where);
        // "default" is required like "operations"; an empty list is the way to give no defaults.
        auto defaults = r.texts(plugin, "default", where);
        if (!r.error.empty()) return std::unexpected(r.error);
        if (auto added = compiler.add_plugin(key, operations, defaults); !added) return added;
    }
    return {};
}

Result<void> read_capabilities(Reader& r, const Value& doc, AccessCompiler& compiler) {
    const Value* capabilities = r.member(doc, "capabilities", "description");
    if (!capabilities) return std::unexpected(r.error);
    if (!capabilities->is_array()) return std::unexpected("description.capabilities is not a list");
    for (const auto& cap : *capabilities) {
        CapabilityRecord record;
        // The identifier is not known yet, so its own error says "capabilities[?]". If it is
        // missing, the later messages say "capabilities[]".
        record.identifier = r.text(cap, "identifier", "capabilities[?]");
        std::string where = "capabilities[" + record.identifier + "]";
        record.windows = r.texts(cap, "windows", where);
        record.local = r.flag(cap, "local", where);
        record.remote = r.texts(cap, "remote", where);
        record.permissions = r.texts(cap, "permissions", where);
        if (!r.error.empty()) return std::unexpected(r.error);
        // Capabilities are compiled in list order, each after every group and plugin, so their
        // permissions can name any of them.
        if (auto added = compiler.add_capability(record); !added) return added;
    }
    return {};
}

}  // namespace

// A linear scan that returns the first match, or null when no window has the label.
const WindowRecord* Configuration::find_window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

// Groups a:[x,y] and b:[z] give x, y, z.
std::vector<std::string> Configuration::command_names() const {
    std::vector<std::string> names;
    for (const auto& [group, commands] : groups) names.insert(names.end(), commands.begin(), commands.end());
    return names;
}

std::string_view builtin_description() {
    // The embedded bytes are viewed in place without a copy; they live as long as the program.
    return {reinterpret_cast<const char*>(embedded::kDescription), embedded::kDescriptionSize};
}

Result<Configuration> expand_description(std::string_view description_json, std::string_view origin) {
    // The origin is checked first, so nothing is expanded against a malformed origin.
    if (auto ok = check_service_origin(origin); !ok) return std::unexpected(ok.error());
    json::ParseOptions options;
    // The callback answers yes for every path and key, so a duplicate member anywhere in the
    // description is refused.
    options.refuse_duplicate = [](json::ObjectPath, std::string_view) { return true; };
    auto parsed = json::parse(description_json, options);
    if (!parsed) return std::unexpected("application description: " + parsed.error().text());
    const Value& doc = *parsed;
    if (!doc.is_object()) return std::unexpected("application description is not an object");

    Configuration config;
    config.service_origin = std::string(origin);
    Reader r;
    // The identity, build, bundle and package sections all share one Reader with no check between
    // them; the check after them reports the first failure among them.
    if (const Value* id = r.member(doc, "identity", "description")) {
        config.identity = Identity{r.text(*id, "productName", "identity"), r.text(*id, "version", "identity"),
                                   r.text(*id, "identifier", "identity")};
    }
    if (const Value* build = r.member(doc, "build", "description")) {
        config.build = BuildSettings{r.text(*build, "devUrl", "build"), r.text(*build, "frontendDist", "build")};
    }
    if (const Value* bundle = r.member(doc, "bundle", "description"))
        config.icons = r.texts(*bundle, "icons", "bundle");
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
            // The loop condition ends parsing after the first failure, so only one version message
            // is recorded.
            if (!last && dot != std::string_view::npos) rest = rest.substr(dot + 1);
        }
    }
    if (!r.error.empty()) return std::unexpected(r.error);

    const Value* windows = r.member(doc, "windows", "description");
    // A missing member and a non-list get the same returned text, even though `r.error` may hold
    // "is missing".
    if (!windows || !windows->is_array()) return std::unexpected("description.windows is not a list");
    for (const auto& w : *windows) {
        // Windows are read in order, and the first broken one ends the expansion.
        auto rec = read_window(r, w, origin);
        if (!rec) return std::unexpected(rec.error());
        config.windows.push_back(std::move(*rec));
    }

    // The catalogue must be compiled before the capabilities, which refer to its groups and
    // plugins. Both results are then moved out of the compiler, which is not used again.
    AccessCompiler compiler(origin);
    if (auto ok = read_catalogue(r, doc, compiler, config); !ok) return std::unexpected(ok.error());
    if (auto ok = read_capabilities(r, doc, compiler); !ok) return std::unexpected(ok.error());
    config.catalogue = compiler.take_catalogue();
    config.access = compiler.take_table();
    return config;
}

Result<Configuration> build_configuration() { return expand_description(builtin_description(), service_origin()); }

const Configuration* shared_configuration() {
    // The function-local static is built once, thread-safely, on first use. A failure is cached
    // too, so every later call returns null without rebuilding.
    static const Result<Configuration> built = build_configuration();
    return built ? &*built : nullptr;
}

}  // namespace varn::config
