/*
 * Keeps app.inspect's observations in a guarded map keyed by observation id and judges each
 * app.act against them. An act must come from the same owner, task and app within
 * observation_max_age_ms. It must name an element by its index and use an action that the element
 * marks true. Pruning and removal run on a map the caller already holds locked.
 */
#include "applications/observation_store.hpp"

#include "applications/grants.hpp"
#include "applications/texts.hpp"

#include <mutex>

namespace varn::applications {
namespace {
bool flag_is_true(const json::Value& element, const char* key) {
    auto it = element.find(key);
    // A missing key or a non-boolean value counts as false.
    return it != element.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

std::uint64_t ObservationStore::now() const { return clock ? clock() : unix_time_ms(); }

ObservationStore& observation_store(AppState& state) { return state.feature<ObservationStore>(); }

std::uint64_t observation_age(const AppObservation& observation, std::uint64_t now) {
    // A clock reading earlier than createdAt gives 0, so a clock set back never ages an
    // observation: createdAt 5000 and now 4000 give 0.
    return now > observation.createdAt ? now - observation.createdAt : 0;
}

Result<AppObservation> validate_app_act(ObservationStore& store, const std::string& owner, const std::string& taskId,
                                        const ActInput& input) {
    auto locked = store.map.lock();
    // When the lock cannot be taken, the act is refused outright.
    if (!locked) return fail(kObservationsUnavailable);
    ObservationMap& map = **locked;
    auto it = map.find(input.observationId);
    if (it == map.end()) return fail(kObserveFirst);
    const AppObservation& o = it->second;
    // A different owner, task or app is reported the same way as an expired observation.
    if (o.owner != owner || o.taskId != taskId || o.appId != input.appId ||
        observation_age(o, store.now()) > observation_max_age_ms)
        return fail(kObservationExpired);
    // elementId is the position number_elements assigned: with 3 elements, only 0 to 2 pass.
    if (input.elementId >= o.elements.size()) return fail(kElementIdInvalid);
    const json::Value& element = o.elements[input.elementId];
    // Protected elements, and those without a true "enabled", are refused before the action is
    // considered.
    if (flag_is_true(element, "protected") || !flag_is_true(element, "enabled")) return fail(kProtectedOrDisabled);
    if (input.action != "invoke" && input.action != "setValue" && input.action != "select")
        return fail(kActionUnsupported);
    // The action name is also the element's flag key: "invoke" needs the element's "invoke" member
    // to be true.
    if (!flag_is_true(element, input.action.c_str())) return fail(kActionUnsupported);
    if (input.action == "setValue") {
        // setValue needs a value of at most kSetValueMaxBytes bytes; the other actions must carry
        // none.
        if (!input.value || input.value->size() > kSetValueMaxBytes) return fail(kValueInvalid);
    } else if (input.value) {
        return fail(kValueInvalid);
    }
    // A copy is returned, so the caller can use it after the lock is released.
    return o;
}

void prune_expired_observations(ObservationMap& map, std::uint64_t now) {
    std::erase_if(map, [&](const auto& entry) {
        const AppObservation& o = entry.second;
        return now > o.createdAt && now - o.createdAt > observation_max_age_ms;
    });
    // When the map still holds observation_store_limit or more entries after expiry, every entry
    // is dropped.
    if (map.size() >= observation_store_limit) map.clear();
}

void remove_app_observations(ObservationMap& map, const std::string& owner, const std::string& appId) {
    std::erase_if(map, [&](const auto& entry) { return entry.second.owner == owner && entry.second.appId == appId; });
}

std::vector<json::Value> number_elements(std::vector<json::Value> elements) {
    std::uint64_t counter = 0;
    for (json::Value& element : elements) {
        if (element.is_object()) {
            // Numbering counts non-object entries too, so each elementId equals the vector index
            // that validate_app_act looks up.
            element.erase("runtimeId");
            element["elementId"] = counter;
        }
        ++counter;
    }
    return elements;
}

}  // namespace varn::applications
