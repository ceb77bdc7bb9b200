/*
 * Carries out the application tools. run_app_tool first gets a policy verdict and verified grant,
 * unless the caller passes one, and then returns early if the task is stopped. Otherwise it
 * dispatches to list, launch, inspect or act. Inspect and act reach the program through the
 * AutomationRunner with a JSON request started by base_request. Inspect with a process id stores
 * the reply's elements as an observation in the shared ObservationStore, keyed by a SHA-256 id.
 * Act looks that observation up through validate_app_act and erases it from the map before it
 * sends the action.
 */
#include "applications/tools.hpp"

#include "applications/grants.hpp"
#include "applications/launch.hpp"
#include "applications/observation_store.hpp"
#include "applications/policy.hpp"
#include "applications/texts.hpp"
#include "util/sha256.hpp"

namespace varn::applications {
namespace {

// Every runner request in this file starts from these four members, so the script always gets the
// program path together with the grant id and hash it was verified against.
json::Value base_request(std::string_view mode, const Grant& grant) {
    json::Value request = json::Value::object();
    request["mode"] = mode;
    request["exe"] = grant.path;
    request["grantId"] = grant.id;
    request["sha256"] = grant.sha256;
    return request;
}

// Gives null when the value is not an object or lacks the key, so a reply missing a field still
// fills the output member instead of failing the call.
json::Value member_or_null(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? json::Value(nullptr) : *it;
}

Result<json::Value> app_list(App& app, const std::string& owner, const controlled_process::StopCheck& is_stopped,
                             const AutomationRunner& runner) {
    // Only loading the grants can fail the whole listing. A failed window query is reported inside
    // that grant's item.
    auto grants = load_app_grants(app, owner);
    if (!grants) return std::unexpected(grants.error());
    json::Value applications = json::Value::array();
    for (const Grant& grant : *grants) {
        json::Value item = json::Value::object();
        item["appId"] = grant.id;
        item["name"] = grant.name;
        item["executable"] = grant.path;
        item["sha256"] = grant.sha256;
        item["canControl"] = grant.control;
        // Control grants are re-verified one by one before their windows are queried. A grant
        // whose verification or query fails gets an empty windows array plus observationError, and
        // the rest of the list still comes back.
        if (grant.control) {
            auto found = find_verified_grant(app, owner, grant.id, true);
            Result<json::Value> reply = found ? runner(app, owner, base_request("windows", *found), is_stopped)
                                              : Result<json::Value>(std::unexpected(found.error()));
            if (reply) {
                item["windows"] = member_or_null(*reply, "windows");
            } else {
                item["windows"] = json::Value::array();
                item["observationError"] = reply.error();
            }
        }
        applications.push_back(std::move(item));
    }
    json::Value out = json::Value::object();
    out["applications"] = std::move(applications);
    return out;
}

Result<json::Value> app_launch(const VerifiedGrant& verified) {
    std::filesystem::path path(verified.grant.path);
    if (!path.has_parent_path() || !path.has_filename()) return fail(kProgramFolderInvalid);
    auto pid = launch_verified_program(verified, path.parent_path());
    if (!pid) return std::unexpected(pid.error());
    json::Value out = json::Value::object();
    out["launched"] = true;
    out["processId"] = *pid;
    // Always true in this output. Only the new process id and this flag are reported.
    out["verificationRequired"] = true;
    return out;
}

Result<json::Value> app_inspect(App& app, const std::string& owner, const std::string& taskId, const AppInput& read,
                                const Grant& grant, const controlled_process::StopCheck& is_stopped,
                                const AutomationRunner& runner) {
    // Without a process id, only the windows are listed and the reply is returned as is. With one,
    // the element tree is read and recorded as an observation.
    json::Value request = base_request(read.processId ? "inspect" : "windows", grant);
    request["processId"] = read.processId ? json::Value(*read.processId) : json::Value(nullptr);
    auto reply = runner(app, owner, std::move(request), is_stopped);
    if (!reply) return std::unexpected(reply.error());
    if (!read.processId) return reply;

    auto elements_it = reply->find("elements");
    if (elements_it == reply->end() || !elements_it->is_array()) return fail(kElementsInvalid);
    std::vector<json::Value> elements(elements_it->begin(), elements_it->end());
    // Elements that are no objects cannot be numbered or acted on.
    for (const json::Value& e : elements)
        if (!e.is_object()) return fail(kElementsInvalid);

    ObservationStore& store = observation_store(app.state());
    std::uint64_t now = store.now();
    // The id mixes owner, task, store time and the whole reply. Two identical replies at the same
    // store time would get one id, and insert_or_assign below keeps the later one.
    std::string id = util::sha256_hex(owner + ":" + taskId + ":" + std::to_string(now) + ":" + json::dump(*reply));

    auto locked = store.map.lock();
    if (!locked) return fail(kObservationsUnavailable);
    ObservationMap& map = **locked;
    // Pruning runs under the same lock and with the same now that the new entry receives.
    prune_expired_observations(map, now);
    // startTicks is checked after pruning. A missing or non-string value fails the call, and
    // nothing is stored.
    auto ticks = reply->find("startTicks");
    if (ticks == reply->end() || !ticks->is_string()) return fail(kProcessIdentityInvalid);

    AppObservation observation;
    observation.createdAt = now;
    observation.owner = owner;
    observation.taskId = taskId;
    observation.appId = read.appId;
    observation.processId = *read.processId;
    observation.startTicks = ticks->get<std::string>();
    observation.elements = elements;
    map.insert_or_assign(id, std::move(observation));

    json::Value out = json::Value::object();
    out["observationId"] = id;
    out["processId"] = *read.processId;
    out["title"] = member_or_null(*reply, "title");
    out["truncated"] = member_or_null(*reply, "truncated");
    out["elements"] = json::Value::array();
    // elements was already copied into the stored observation, so moving it here leaves the stored
    // copy intact.
    for (json::Value& e : number_elements(std::move(elements))) out["elements"].push_back(std::move(e));
    return out;
}

Result<json::Value> app_act(App& app, const std::string& owner, const std::string& taskId, const ActInput& read,
                            const Grant& grant, const controlled_process::StopCheck& is_stopped,
                            const AutomationRunner& runner) {
    ObservationStore& store = observation_store(app.state());
    // The returned observation is still read after its map entry is erased below, so it must not
    // refer into the map.
    auto observation = validate_app_act(store, owner, taskId, read);
    if (!observation) return std::unexpected(observation.error());
    {
        // Erasing before the action is sent means the observation is gone even if the action
        // fails. Any retry must inspect again.
        auto locked = store.map.lock();
        if (!locked) return fail(kObservationsUnavailable);
        (*locked)->erase(read.observationId);
    }
    // elementId indexes the stored elements directly; its range is left to validate_app_act.
    const json::Value& element = observation->elements[read.elementId];
    json::Value request = base_request("act", grant);
    request["processId"] = observation->processId;
    request["startTicks"] = observation->startTicks;
    // runtimeId, nameHash and controlType tell the script which element it expects. Any of them
    // missing is sent as null.
    request["runtimeId"] = member_or_null(element, "runtimeId");
    request["expectedNameHash"] = member_or_null(element, "nameHash");
    request["expectedType"] = member_or_null(element, "controlType");
    request["action"] = read.action;
    request["value"] = read.value ? json::Value(*read.value) : json::Value(nullptr);
    return runner(app, owner, std::move(request), is_stopped);
}

}  // namespace

Result<json::Value> run_app_tool(App& app, const std::string& owner, const std::string& taskId, AppTool tool,
                                 const AppToolInput& input, const VerifiedGrant* checked,
                                 const controlled_process::StopCheck& is_stopped, const AutomationRunner& runner) {
    std::optional<VerifiedGrant> verified;
    // The policy may fill verified, which lives until this call returns, so checked stays valid
    // for the dispatch.
    if (!checked) {
        if (auto verdict = app_tool_policy(app, owner, taskId, tool, input, &verified); verdict.refuses())
            return std::unexpected(std::move(verdict.text));
        if (verified) checked = &*verified;
    }
    // Checked after the policy, so a task stopped while the policy ran performs no tool.
    if (is_stopped && is_stopped()) return fail(kTaskStopped);
    switch (tool) {
        case AppTool::act:
            return app_act(app, owner, taskId, std::get<ActInput>(input), checked->grant, is_stopped, runner);
        case AppTool::list:
            // list ignores checked because it loads and re-verifies each grant itself. launch,
            // inspect and act dereference it.
            return app_list(app, owner, is_stopped, runner);
        case AppTool::launch:
            return app_launch(*checked);
        case AppTool::inspect:
            break;
    }
    // inspect breaks out of the switch and is handled here.
    return app_inspect(app, owner, taskId, std::get<AppInput>(input), checked->grant, is_stopped, runner);
}

}  // namespace varn::applications
