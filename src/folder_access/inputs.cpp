/*
 * Turns a JSON value into one of the file tools' input records. Each reader lists its fields as
 * name and lambda pairs that write straight into a local record, and json::read_record drives
 * those lambdas over the value.
 */
#include "folder_access/inputs.hpp"

#include "json/serde.hpp"

#include <array>

namespace varn::folder_access {

Result<PathInput> path_input_from_json(const json::Value& v) {
    PathInput r;
    const std::array<json::FieldSpec, 1> fields{{
        {"path", [&](const json::Value& x) { return json::read_string(x, r.path); }},
    }};
    // Any failure text from read_record ends the read, and the partly filled record is dropped, so
    // a caller gets a whole record or an error.
    if (auto f = json::read_record(v, {"struct PathInput", "struct PathInput with 1 element", fields}))
        return std::unexpected(*f);
    return r;
}

Result<WriteInput> write_input_from_json(const json::Value& v) {
    WriteInput r;
    const std::array<json::FieldSpec, 2> fields{{
        {"path", [&](const json::Value& x) { return json::read_string(x, r.path); }},
        {"content", [&](const json::Value& x) { return json::read_string(x, r.content); }},
    }};
    if (auto f = json::read_record(v, {"struct WriteInput", "struct WriteInput with 2 elements", fields}))
        return std::unexpected(*f);
    return r;
}

}  // namespace varn::folder_access
