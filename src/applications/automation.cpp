#include "applications/automation.hpp"

#include "applications/grants.hpp"
#include "applications/texts.hpp"
#include "util/base64.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

#include <string>

namespace varn::applications {
namespace embedded {
extern const unsigned char kAtspiScript[];
extern const std::size_t kAtspiScriptSize;
}  // namespace embedded

namespace {

// Overlapping runs must never start the interpreter on a half-written
// script: each run writes its own companion file and renames it into place,
// so the script path always names a complete file.
Result<void> write_script(const std::filesystem::path& path, std::string_view text) {
    if (auto error = util::replace_shared_state_file(path, text)) return fail(*error);
    return {};
}

}  // namespace

std::string_view automation_script_text() {
    return {reinterpret_cast<const char*>(embedded::kAtspiScript), embedded::kAtspiScriptSize};
}

Result<json::Value> read_automation_reply(const controlled_process::ProcessOutcome& outcome) {
    if (outcome.stop_reason) return fail(kAutomationStopped);
    std::string_view text = outcome.stdout_text;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = util::trim_unicode_whitespace(text);
    auto parsed = json::parse(text);
    if (!parsed) return fail(kWindowResultError);
    const json::Value& reply = *parsed;
    if (outcome.exit_code == 0 && reply.is_object()) {
        auto ok = reply.find("ok");
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    }
    if (reply.is_object()) {
        auto error = reply.find("error");
        if (error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
    }
    return fail(kAutomationFailed);
}

Result<json::Value> run_app_automation_script(App& app, const std::string& owner, json::Value request,
                                              const controlled_process::StopCheck& is_stopped) {
    auto grant_file = app_grant_file_path(app, owner);
    if (!grant_file) return std::unexpected(grant_file.error());
    if (!util::is_valid_utf8(grant_file->native())) return fail(kGrantFilePathInvalid);
    request["grantFile"] = grant_file->native();

    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::filesystem::path script = *dir / std::string(kScriptFileName);
    if (auto written = write_script(script, automation_script_text()); !written)
        return std::unexpected(written.error());

    std::string payload = util::base64_encode(json::dump(request));
    if (!util::is_valid_utf8(dir->native())) return fail(kDataDirInvalid);

    // The request goes in on standard input: a command line is readable by
    // every local process, and a request may carry the text for a field.
    controlled_process::RunOptions options;
    options.input = std::move(payload);
    std::vector<std::string> args = {"-I", script.native()};
    auto outcome = controlled_process::run_controlled_process(std::string(kScriptInterpreter), args, dir->native(),
                                                              is_stopped, options);
    if (!outcome) return std::unexpected(outcome.error());
    return read_automation_reply(*outcome);
}

}  // namespace varn::applications
