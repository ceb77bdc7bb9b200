#pragma once
// What app.inspect saw of one window, kept in memory for two minutes so that
// app.act can operate only a control the agent has just seen.
#include "applications/inputs.hpp"
#include "core/app.hpp"
#include "json/json.hpp"
#include "util/guarded.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace varn::applications {

struct AppObservation {
    std::uint64_t createdAt = 0;
    std::string owner;
    std::string taskId;
    std::string appId;
    std::string startTicks;
    std::vector<json::Value> elements;  // as the script reported them, runtimeId included
    std::uint32_t processId = 0;
};

using ObservationMap = std::map<std::string, AppObservation>;

struct ObservationStore {
    util::Guarded<ObservationMap> map;
    // The clock of every age test; tests put their own in.
    std::function<std::uint64_t()> clock;
    std::uint64_t now() const;
};

// The store of the application state, made on first use.
ObservationStore& observation_store(AppState& state);

// Age of an observation at `now`; 0 when the clock reads earlier.
std::uint64_t observation_age(const AppObservation& observation, std::uint64_t now);

// A copy of the observation the act refers to, when it may be acted on.
Result<AppObservation> validate_app_act(ObservationStore& store, const std::string& owner, const std::string& taskId,
                                        const ActInput& input);

// Both run on the map the caller has locked.
void prune_expired_observations(ObservationMap& map, std::uint64_t now);
void remove_app_observations(ObservationMap& map, const std::string& owner, const std::string& appId);

// Drops "runtimeId" and sets "elementId" to the position.
std::vector<json::Value> number_elements(std::vector<json::Value> elements);

}  // namespace varn::applications
