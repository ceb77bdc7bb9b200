/*
 * Registers the four file tools fs.list, fs.read, fs.write and file.open in an agent tool table.
 * Each tool has a reader for its input, a policy that allows, asks or refuses before running, a
 * runner, and a gate for mini-app calls; all of them share one FileToolOps through a shared
 * pointer. granted_file_ops binds those operations to the user's granted folders, which are looked
 * up again on every call. A policy resolves the path to check it but does not pass the result on;
 * the runner works from the caller's path again, and fs.write receives the approval as its
 * overwrite permission.
 */
#include "folder_access/agent_tools.hpp"

#include "agent_runtime/policy.hpp"
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/inputs.hpp"
#include "folder_access/miniapp_gate.hpp"
#include "folder_access/open_rule.hpp"
#include "folder_access/texts.hpp"
#include "util/path_text.hpp"

#include <memory>
#include <utility>

namespace varn::folder_access {

namespace {

namespace ar = agent_runtime;
using ar::AgentTool;
using ar::ToolContext;
using ar::ToolOutcome;

// The path of a file tool's record.
const std::string& path_of(const ar::ToolReading& input) { return ar::input_as<PathInput>(input).path; }
// fs.write's record is a WriteInput rather than a PathInput, so its path is read through this.
const std::string& write_path_of(const ar::ToolReading& input) { return ar::input_as<WriteInput>(input).path; }

// A mini-app's file call: inside one of its folders, and inside the user's
// own grants (`write`: where a write would land). Its path is the call's
// reading's; an input that does not read, or names its path other than as
// the member "path", has none for the gate.
ar::MiniappRule miniapp_files(std::shared_ptr<const FileToolOps> ops, bool write) {
    // The gate holds its own copy of the shared pointer, so the operations outlive add_file_tools.
    return {.gate = [ops, write](const ar::ToolCall& call, const ar::ToolReading& input,
                                 const ar::MiniappGrants& grants, AppState& state) -> Done {
        // A call with no reading, or whose input is not a JSON object, is refused as having no
        // file path.
        if (!input || !call.input.is_object()) return std::unexpected(std::string(kMissingFilePath));
        const std::string& path = write ? write_path_of(input) : path_of(input);
        // Both checks must pass: first the mini-app's own folders, then the user's grants through
        // the same operations that the policies use.
        if (auto inside = ensure_path_in_granted_roots(path, grants.folders); !inside)
            return std::unexpected(inside.error());
        // A write is checked as a target that may not exist yet; every other tool's path must
        // resolve to something already granted.
        auto granted = write ? ops->resolve_write_target(state, path) : ops->authorize_path(state, path);
        if (!granted) return std::unexpected(granted.error());
        return kOk;
    }};
}

// fs.list, fs.read: allowed inside the grants.
ar::Verdict path_granted(const FileToolOps& ops, const ToolContext& c) {
    // Only the success of the check is used; the canonical path is dropped and run uses the
    // caller's path.
    auto canonical = ops.authorize_path(c.app.state(), path_of(c.input));
    if (!canonical) return ar::Verdict::refuse(std::move(canonical.error()));
    return ar::Verdict::allow();
}

// What a path tool answers: its output, and the path as the caller sent it.
Result<ToolOutcome> at_path(const ToolContext& c, Result<json::Value> output) {
    if (!output) return std::unexpected(std::move(output.error()));
    // The reported path is the one the caller sent, not the canonical one, so the agent sees its
    // own wording.
    return ToolOutcome{.output = std::move(*output), .path = path_of(c.input)};
}

}  // namespace

// Each lambda calls granted_folders(state) when it runs, so grants changed after this set is built
// still apply.
FileToolOps granted_file_ops() {
    return {
        .authorize_path = [](AppState& state,
                             const std::string& path) { return authorize_path(granted_folders(state), path); },
        .resolve_write_target =
            [](AppState& state, const std::string& path) { return resolve_write_target(granted_folders(state), path); },
        .list_directory = [](AppState& state, const std::string& path) -> Result<json::Value> {
            auto entries = list_directory(path, state);
            if (!entries) return std::unexpected(std::move(entries.error()));
            return entries_to_json(*entries);
        },
        .read_text_file = [](AppState& state, const std::string& path) { return read_text_file(path, state); },
        .write_file_guarded = [](AppState& state, const std::string& path, const std::string& content,
                                 bool overwrite) { return write_file_guarded(path, content, overwrite, state); },
        .open_local_file = [](AppState& state, const std::string& path) { return open_local_file(path, state); },
    };
}

void add_file_tools(ar::ToolTable& tools, FileToolOps file_ops) {
    // One shared copy of the operations serves every tool's policy, run and gate.
    auto ops = std::make_shared<const FileToolOps>(std::move(file_ops));

    tools.add(AgentTool{
        .name = "fs.list",
        .read = ar::reads(path_input_from_json),
        .subagent = ar::Subagent::as_agent,
        .policy = [ops](const ToolContext& c) { return path_granted(*ops, c); },
        .run = [ops](const ToolContext& c,
                     bool) { return at_path(c, ops->list_directory(c.app.state(), path_of(c.input))); },
        .miniapp = miniapp_files(ops, false),
    });
    tools.add(AgentTool{
        .name = "fs.read",
        .read = ar::reads(path_input_from_json),
        .subagent = ar::Subagent::as_agent,
        .policy = [ops](const ToolContext& c) { return path_granted(*ops, c); },
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            auto content = ops->read_text_file(c.app.state(), path_of(c.input));
            if (!content) return std::unexpected(std::move(content.error()));
            // The text is given back as {"content": text}, under the caller's path.
            return at_path(c, json::Value{{"content", std::move(*content)}});
        },
        .miniapp = miniapp_files(ops, false),
    });
    // A new file is written without asking; replacing one asks, and so does
    // every write of a subagent.
    tools.add(AgentTool{
        .name = "fs.write",
        .read = ar::reads(write_input_from_json),
        .subagent = ar::Subagent::delegated,
        .policy =
            [ops](const ToolContext& c) {
                const std::string& path = ar::input_as<WriteInput>(c.input).path;
                auto target = ops->resolve_write_target(c.app.state(), path);
                if (!target) return ar::Verdict::refuse(std::move(target.error()));
                if (c.delegated) return ar::Verdict::ask();
                // Worked example: the main agent writing a new notes.txt in a granted folder gets
                // a target and is not delegated; the path has no metadata, so the write is allowed
                // without asking.
                return util::has_metadata(util::path_from_utf8(path)) ? ar::Verdict::ask() : ar::Verdict::allow();
            },
        .run = [ops](const ToolContext& c, bool approved) -> Result<ToolOutcome> {
            const WriteInput& write = ar::input_as<WriteInput>(c.input);
            // The approval becomes the overwrite permission, so an existing file is replaced only
            // after the user agreed.
            auto written = ops->write_file_guarded(c.app.state(), write.path, write.content, approved);
            if (!written) return std::unexpected(std::move(written.error()));
            return ToolOutcome{
                .output = json::Value{{"path", write.path},
                                      {"bytesWritten", static_cast<std::uint64_t>(write.content.size())}},
                .path = write.path};
        },
        .miniapp = miniapp_files(ops, true),
    });
    // Folders and ordinary documents open without asking; a subagent opens
    // only those, and asks.
    tools.add(AgentTool{
        .name = "file.open",
        .read = ar::reads(path_input_from_json),
        .subagent = ar::Subagent::delegated,
        .policy =
            [ops](const ToolContext& c) {
                auto canonical = ops->authorize_path(c.app.state(), path_of(c.input));
                if (!canonical) return ar::Verdict::refuse(std::move(canonical.error()));
                // Judged on the canonical path, which is what gets opened: a link
                // named like a document may point at a program.
                if (c.delegated) {
                    if (open_target_needs_confirmation(*canonical))
                        return ar::Verdict::refuse(std::string(kSubagentOrdinaryDocumentsOnly));
                    return ar::Verdict::ask();
                }
                // For the main agent, a target that needs confirmation asks and anything else
                // opens without asking.
                return open_target_needs_confirmation(*canonical) ? ar::Verdict::ask() : ar::Verdict::allow();
            },
        .run = [ops](const ToolContext& c, bool) -> Result<ToolOutcome> {
            // The caller's path is passed again, not the canonical one that the policy judged.
            auto opened = ops->open_local_file(c.app.state(), path_of(c.input));
            if (!opened) return std::unexpected(std::move(opened.error()));
            return at_path(c, json::Value{{"opened", true}});
        },
        .miniapp = miniapp_files(ops, false),
    });
}

}  // namespace varn::folder_access
