#pragma once
// The application tools' input records, read strictly before anything is
// decided (only the record's keys, or an array in declaration order); the
// grants and the observations judge their content.
#include "json/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace varn::applications {

// app.launch, app.inspect
struct AppInput {
    std::string appId;
    std::optional<std::uint32_t> processId;
};

// app.act
struct ActInput {
    std::string appId;
    std::string observationId;
    std::uint64_t elementId = 0;
    std::string action;
    std::optional<std::string> value;
};

Result<AppInput> app_input_from_json(const json::Value& v);
Result<ActInput> act_input_from_json(const json::Value& v);

// An application tool's input as its row read it: nothing for app.list
// (which takes exactly {}), AppInput for app.launch and app.inspect, ActInput
// for app.act.
using AppToolInput = std::variant<std::monostate, AppInput, ActInput>;

}  // namespace varn::applications
