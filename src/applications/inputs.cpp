/*
 * Reads the application tools' JSON input into AppInput or ActInput through json::read_record.
 * Each field spec's lambda writes straight into the record being built. The first failure's text
 * becomes the error, and no partial record is returned.
 */
#include "applications/inputs.hpp"

#include "json/serde.hpp"

#include <array>

namespace varn::applications {

Result<AppInput> app_input_from_json(const json::Value& v) {
    AppInput r;
    // The lambdas capture r by reference, so every field read successfully is already stored in r
    // when it is returned.
    const std::array<json::FieldSpec, 2> fields{{
        {"appId", [&](const json::Value& x) { return json::read_string(x, r.appId); }},
        {"processId", [&](const json::Value& x) { return json::read_optional_u32(x, r.processId); }, false},
    }};
    // read_record yields a value only on failure, and that value is the error text; an empty
    // result means every field was read.
    if (auto f = json::read_record(v, {"struct AppInput", "struct AppInput with 2 elements", fields}))
        return std::unexpected(*f);
    return r;
}

Result<ActInput> act_input_from_json(const json::Value& v) {
    ActInput r;
    // elementId is read as an unsigned 64-bit number and is later checked as an index into an
    // observation's elements.
    const std::array<json::FieldSpec, 5> fields{{
        {"appId", [&](const json::Value& x) { return json::read_string(x, r.appId); }},
        {"observationId", [&](const json::Value& x) { return json::read_string(x, r.observationId); }},
        {"elementId", [&](const json::Value& x) { return json::read_u64(x, r.elementId); }},
        {"action", [&](const json::Value& x) { return json::read_string(x, r.action); }},
        {"value", [&](const json::Value& x) { return json::read_optional_string(x, r.value); }, false},
    }};
    if (auto f = json::read_record(v, {"struct ActInput", "struct ActInput with 5 elements", fields}))
        return std::unexpected(*f);
    return r;
}

}  // namespace varn::applications
