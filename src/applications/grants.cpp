// The grant file is read and replaced through util/state_file.hpp: read
// without waiting and up to a cap, replaced by a flushed temporary file
// renamed over it, so a crash leaves the old list or the new one, never a
// cut-off file that would lock the account out of its grants.
#include "applications/grants.hpp"

#include "applications/observation_store.hpp"
#include "applications/texts.hpp"
#include "json/serde.hpp"
#include "util/path_text.hpp"
#include "util/sha256.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

namespace varn::applications {
namespace {

// Whether a new grant replaces an old one. Windows names files without regard
// to letter case, so another spelling of the same path is the same program
// (compared after ASCII folding, as its final path query spells drive and
// folder names the same each time); Linux names are case-sensitive.
bool same_program_path(const std::string& a, const std::string& b) {
#ifdef _WIN32
    // Comparing sizes first skips making the two lowercase copies when the lengths already differ.
    return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
#else
    return a == b;
#endif
}

// The interpreters named on every platform, and the Linux programs that run
// scripts or other programs given to them.
constexpr std::string_view kInterpreterNames[] = {
    "cmd.exe",
    "wsl.exe",
    "pwsh.exe",
    "node.exe",
    "bash.exe",
    "mshta.exe",
    "python.exe",
    "wscript.exe",
    "cscript.exe",
    "pythonw.exe",
    "rundll32.exe",
    "regsvr32.exe",
    "powershell.exe",
    "sh",
    "ash",
    "bash",
    "dash",
    "zsh",
    "ksh",
    "mksh",
    "csh",
    "tcsh",
    "fish",
    "rbash",
    "busybox",
    "toybox",
    "env",
    "node",
    "nodejs",
    "deno",
    "bun",
    "awk",
    "gawk",
    "mawk",
    "nawk",
    "pwsh",
    "powershell",
    "sudo",
    "su",
    "doas",
    "pkexec",
    "runuser",
    "setsid",
    "nohup",
    "nice",
    "ionice",
    "timeout",
    "stdbuf",
    "chroot",
    "unshare",
    "nsenter",
    "xargs",
    "find",
    "script",
    "watch",
    "flock",
    "expect",
    "gdb",
    "strace",
    "ltrace",
    "valgrind",
    "systemd-run",
    "flatpak",
    "snap",
    "xdg-open",
    "gio",
    "dbus-launch",
    "osascript",
    "guile",
    "sbcl",
    "java",
    "jshell",
    "rscript",
    "r",
    "julia",
    "qemu-x86_64",
};
// Any lowercased file name that begins with one of these counts, so versioned names such as
// python3.11 or perl5.36 are caught as well as the bare names.
constexpr std::string_view kInterpreterPrefixes[] = {
    "python", "pypy", "perl", "ruby", "php", "lua", "tclsh", "wish", "ld-linux", "ld-musl", "ld.so",
};

// Quotes and escapes text as a JSON string literal by dumping a one-string value; each text field
// of the hand-written grant file goes through it.
std::string json_text(std::string_view text) { return json::dump(json::Value(std::string(text))); }

}  // namespace

// The same five members the grant file holds, as a JSON object.
json::Value grant_to_json(const Grant& grant) {
    json::Value v = json::Value::object();
    v["id"] = grant.id;
    v["name"] = grant.name;
    v["path"] = grant.path;
    v["sha256"] = grant.sha256;
    v["control"] = grant.control;
    return v;
}

// Writes the list by hand in a fixed layout: one object per grant, the five fields always in the
// same order, two-space indents, and a comma after every object but the last. An empty list is
// written as [].
std::string grant_file_text(const std::vector<Grant>& grants) {
    if (grants.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const Grant& g = grants[i];
        out += "  {\n";
        out += "    \"id\": " + json_text(g.id) + ",\n";
        out += "    \"name\": " + json_text(g.name) + ",\n";
        out += "    \"path\": " + json_text(g.path) + ",\n";
        out += "    \"sha256\": " + json_text(g.sha256) + ",\n";
        out += std::string("    \"control\": ") + (g.control ? "true" : "false") + "\n";
        // For three grants, i + 1 < 3 holds for i = 0 and 1, so only the third object closes
        // without a comma.
        out += i + 1 < grants.size() ? "  },\n" : "  }\n";
    }
    out += "]";
    return out;
}

// Accepts only a top-level array whose every element reads as a grant; one element that fails
// makes the whole file unreadable (nullopt) rather than dropping that grant.
std::optional<std::vector<Grant>> parse_grant_file(std::string_view text) {
    json::ParseOptions options;
    // Any repeated key in any object refuses the parse, so a file with two "path" members is read
    // as neither.
    options.refuse_duplicate = [](json::ObjectPath, std::string_view) { return true; };
    auto parsed = json::parse(text, options);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<Grant> grants;
    for (const json::Value& element : *parsed) {
        Grant g;
        const json::FieldSpec fields[] = {
            {"id", [&](const json::Value& v) { return json::read_string(v, g.id); }},
            {"name", [&](const json::Value& v) { return json::read_string(v, g.name); }},
            {"path", [&](const json::Value& v) { return json::read_string(v, g.path); }},
            {"sha256", [&](const json::Value& v) { return json::read_string(v, g.sha256); }},
            {"control", [&](const json::Value& v) { return json::read_bool(v, g.control); }},
        };
        // Unknown keys are skipped; a non-empty result from read_record is taken as failure and
        // ends the parse.
        json::RecordSpec spec{"struct Grant", "struct Grant with 5 elements", fields, json::UnknownKeys::skip, true};
        if (json::read_record(element, spec)) return std::nullopt;
        grants.push_back(std::move(g));
    }
    return grants;
}

// A failed open reports the errno text; util::Fd closes the descriptor on every return path after
// it.
Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
    const int fd = open_program(path);
    if (fd < 0) return std::unexpected(util::os_error_text(errno));
    util::Fd closer(fd);
    return util::sha256_fd_hex(fd);
}

// Matching is on the ASCII-lowercased name, so PowerShell.EXE matches powershell.exe. A name
// counts by an exact match in kInterpreterNames or by starting with a prefix in
// kInterpreterPrefixes.
bool is_command_interpreter(std::string_view file_name) {
    std::string name = util::ascii_lower(file_name);
    if (std::find(std::begin(kInterpreterNames), std::end(kInterpreterNames), name) != std::end(kInterpreterNames))
        return true;
    return std::any_of(std::begin(kInterpreterPrefixes), std::end(kInterpreterPrefixes),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// A program that cannot be opened is treated as not grantable rather than reported as an error.
bool is_grantable_program(const std::filesystem::path& path) {
    const int fd = open_program(path);
    if (fd < 0) return false;
    util::Fd closer(fd);
    return is_grantable_descriptor(fd, path);
}

// Each owner has a file of its own, named from the SHA-256 of the owner text between the prefix
// and the suffix. An empty owner, or one longer than kOwnerMaxBytes, is refused as not logged in.
// The data directory is created if needed, and a failure there is reported as the OS error.
Result<std::filesystem::path> app_grant_file_path(App& app, const std::string& owner) {
    if (owner.empty() || owner.size() > kOwnerMaxBytes) return fail(kLoginRequired);
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(util::os_error_text(ec.value()));
    return *dir / (std::string(kGrantFilePrefix) + util::sha256_hex(owner) + std::string(kGrantFileSuffix));
}

Result<std::vector<Grant>> load_app_grants(App& app, const std::string& owner) {
    auto path = app_grant_file_path(app, owner);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // A file that does not exist is an empty list, not an error. exists with an error code returns
    // false when it fails, so that case also gives an empty list.
    if (!std::filesystem::exists(*path, ec)) return std::vector<Grant>{};
    const auto stored = util::read_state_file(*path, kGrantFileMaxBytes);
    if (stored.status == util::StateFileStatus::missing) return std::vector<Grant>{};
    // A read that failed says why; a pipe, a device, a folder or a file far
    // too large for a grant list is as unusable as a cut-off one.
    if (stored.status == util::StateFileStatus::damaged) {
        // A read error carries its own reason; damage without an error is reported as a corrupt
        // grant file.
        return fail(stored.error ? std::string_view(stored.reason) : kGrantFileCorrupt);
    }
    auto grants = parse_grant_file(stored.bytes);
    if (!grants) return fail(kGrantFileCorrupt);
    return std::move(*grants);
}

// Takes no lock itself. choose_application and revoke_application call it under grant_file_lock,
// between their load and this save, so edits made at the same time do not drop each other's
// changes.
Result<void> save_app_grants(App& app, const std::string& owner, const std::vector<Grant>& grants) {
    auto path = app_grant_file_path(app, owner);
    if (!path) return std::unexpected(path.error());
    if (auto error = util::replace_state_file(*path, grant_file_text(grants))) {
        return std::unexpected(std::move(*error));
    }
    return {};
}

// Finds the grant by id, then checks the program on disk again. It must still open and pass
// is_grantable_descriptor, and its SHA-256 must equal the stored digest; otherwise the call fails
// with kProgramChanged. The control check comes last, so an open-only grant on a changed program
// reports the change.
Result<VerifiedGrant> open_verified_grant(App& app, const std::string& owner, const std::string& id,
                                          bool need_control) {
    auto grants = load_app_grants(app, owner);
    if (!grants) return std::unexpected(grants.error());
    auto it = std::find_if(grants->begin(), grants->end(), [&](const Grant& g) { return g.id == id; });
    if (it == grants->end()) return fail(kGrantNotFound);
    // One descriptor for the test and the hash: what was tested is what is hashed.
    const std::filesystem::path program = util::path_from_utf8(it->path);
    // The descriptor is shared and handed out with the grant, so the caller keeps the same open
    // file that was tested and hashed.
    auto fd = std::make_shared<util::Fd>(open_program(program));
    if (fd->get() < 0) return fail(kProgramChanged);
    if (!is_grantable_descriptor(fd->get(), program)) return fail(kProgramChanged);
    auto digest = util::sha256_fd_hex(fd->get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != it->sha256) return fail(kProgramChanged);
    if (need_control && !it->control) return fail(kOpenOnlyGrant);
    return VerifiedGrant{std::move(*it), std::move(fd)};
}

// The same checks as open_verified_grant; the descriptor is dropped and only the grant record is
// returned.
Result<Grant> find_verified_grant(App& app, const std::string& owner, const std::string& id, bool need_control) {
    auto verified = open_verified_grant(app, owner, id, need_control);
    if (!verified) return std::unexpected(verified.error());
    return std::move(verified->grant);
}

// Milliseconds since the Unix epoch from the system clock; a clock set before the epoch gives 0
// rather than wrapping to a huge unsigned value.
std::uint64_t unix_time_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Builds the prefix, the name and the path on their own lines, a blank line, the yes, no and
// cancel lines, another blank line, then the notice.
std::string confirmation_text(const std::string& name, const std::string& path) {
    std::string text;
    text += kConfirmProgramPrefix;
    text += name + "\n" + path + "\n\n";
    text += std::string(kConfirmYesLine) + "\n" + std::string(kConfirmNoLine) + "\n" + std::string(kConfirmCancelLine);
    text += "\n\n";
    text += kConfirmNotice;
    return text;
}

// Only the main window may list grants; each grant becomes an object with its id, name, path,
// digest and control flag.
Result<json::Value> list_app_grants(App& app, const std::string& owner, const std::string& window) {
    if (window != kMainWindowLabel) return fail(kGrantsMainWindowOnly);
    auto grants = load_app_grants(app, owner);
    if (!grants) return std::unexpected(grants.error());
    json::Value out = json::Value::array();
    for (const Grant& g : *grants) out.push_back(grant_to_json(g));
    return out;
}

// Grants a program in two dialogs: the user picks a file, then answers yes (control), no (open
// only) or cancel. Dismissing the picker or cancelling the confirmation answers null and stores
// nothing.
Result<json::Value> choose_application(App& app, const std::string& owner, const std::string& window) {
    if (window != kMainWindowLabel) return fail(kGrantsMainWindowOnly);
    // Checks the owner and the data directory before any dialog opens, so a call without a login
    // never shows one.
    if (auto path = app_grant_file_path(app, owner); !path) return std::unexpected(path.error());

    // The dialogs answer on the main thread; this worker waits for them
    // without holding any lock.
    auto chosen_promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen_future = chosen_promise->get_future();
    // The callback holds a share of the promise, so the promise stays valid for as long as the
    // dialog keeps the callback.
    app.dialogs().choose_program(std::string(kChooseDialogTitle), [chosen_promise](std::optional<std::string> path) {
        chosen_promise->set_value(std::move(path));
    });
    // Blocks this worker until the dialog's callback sets the value.
    std::optional<std::string> chosen = chosen_future.get();
    if (!chosen) return json::Value(nullptr);

    // The chosen path is made canonical and tested before the user is asked, so the confirmation
    // shows the path that will be stored.
    auto canonical = canonical_program_path(*chosen);
    if (!canonical) return std::unexpected(canonical.error());
    if (!is_grantable_program(*canonical)) return fail(kNotAProgram);

    std::string path_text = program_path_text(*canonical);
    // The name is the file name without its extension: node.exe gives node.
    std::string name = program_path_text(canonical->stem());

    auto answer_promise = std::make_shared<std::promise<Dialogs::Choice>>();
    auto answer_future = answer_promise->get_future();
    app.dialogs().ask_yes_no_cancel(std::string(kConfirmTitle), confirmation_text(name, path_text),
                                    [answer_promise](Dialogs::Choice a) { answer_promise->set_value(a); });
    Dialogs::Choice answer = answer_future.get();
    if (answer == Dialogs::Choice::cancel) return json::Value(nullptr);

    // The hash is taken after the confirmation, from a fresh open of the canonical path.
    auto digest = hash_file_sha256(*canonical);
    if (!digest) return std::unexpected(digest.error());
    Grant grant;
    // The id ties the grant to this owner, path and content: the same program with changed bytes
    // gets a new id.
    grant.id = util::sha256_hex(owner + ":" + path_text + ":" + *digest);
    grant.name = name;
    grant.path = path_text;
    grant.sha256 = *digest;
    grant.control = answer == Dialogs::Choice::yes;

    // The lock covers the load, the edit and the save, so two grants chosen at once cannot
    // overwrite each other's lists.
    std::lock_guard lock(grant_file_lock(app.state()));
    auto grants = load_app_grants(app, owner);
    if (!grants) return std::unexpected(grants.error());
    // Any earlier grant for the same program path (case-insensitive on Windows) is dropped, so
    // after the push this path has exactly one grant.
    std::erase_if(*grants, [&](const Grant& g) { return same_program_path(g.path, grant.path); });
    grants->push_back(grant);
    if (auto saved = save_app_grants(app, owner, *grants); !saved) return std::unexpected(saved.error());
    return grant_to_json(grant);
}

// An unknown id leaves the list as it was, which is saved again, and the call succeeds. The grant
// list is saved first; the observations for this owner and id are removed afterwards, under the
// observation map's lock, and a failure to get that lock is reported as kObservationsUnavailable.
Result<void> revoke_application(App& app, const std::string& owner, const std::string& id, const std::string& window) {
    if (window != kMainWindowLabel) return fail(kGrantsMainWindowOnly);
    std::lock_guard lock(grant_file_lock(app.state()));
    auto grants = load_app_grants(app, owner);
    if (!grants) return std::unexpected(grants.error());
    std::erase_if(*grants, [&](const Grant& g) { return g.id == id; });
    if (auto saved = save_app_grants(app, owner, *grants); !saved) return std::unexpected(saved.error());
    auto observations = observation_store(app.state()).map.lock();
    if (!observations) return fail(kObservationsUnavailable);
    remove_app_observations(**observations, owner, id);
    return {};
}

}  // namespace varn::applications
