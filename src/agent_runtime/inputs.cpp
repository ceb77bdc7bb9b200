/*
 * Reads JSON values into the typed tool-input records. Each record reader lists one FieldSpec per
 * key. Each spec's callback writes straight into a local record that it captures by reference. The
 * reader hands these specs to finish, which runs json::read_record over them and gives back either
 * the filled record or the fault's text. Readers nest: the shell reader uses the step-list reader
 * for its inputSteps key and turns that Result back into a Fault.
 */
#include "agent_runtime/inputs.hpp"

#include "json/serde.hpp"

#include <array>

namespace varn::agent_runtime {

namespace {

// The record is taken as an rvalue reference to the very object the field callbacks write into. It
// is moved out only after read_record has returned without a fault, so the returned record holds
// every value read. On a fault the partly filled record is dropped and only the fault goes back.
template <typename T, std::size_t N>
Result<T> finish(const json::Value& v, const std::array<json::FieldSpec, N>& fields, std::string_view name,
                 std::string_view length, T&& record) {
    const json::RecordSpec spec{name, length, fields};
    if (auto f = json::read_record(v, spec)) return std::unexpected(*f);
    return std::move(record);
}

// Named wrapper around json::read_u64 that the timeoutMs and elementId callbacks share.
json::Fault read_u64_field(const json::Value& v, std::uint64_t& out) { return json::read_u64(v, out); }

}  // namespace

// Each reader below keeps the same pattern: a default record, its field specs, then finish with
// the record's name and length texts.
Result<PathInput> path_input_from_json(const json::Value& v) {
    PathInput r;
    const std::array<json::FieldSpec, 1> fields{{
        {"path", [&](const json::Value& x) { return json::read_string(x, r.path); }},
    }};
    return finish(v, fields, "struct PathInput", "struct PathInput with 1 element", std::move(r));
}

Result<WriteInput> write_input_from_json(const json::Value& v) {
    WriteInput r;
    const std::array<json::FieldSpec, 2> fields{{
        {"path", [&](const json::Value& x) { return json::read_string(x, r.path); }},
        {"content", [&](const json::Value& x) { return json::read_string(x, r.content); }},
    }};
    return finish(v, fields, "struct WriteInput", "struct WriteInput with 2 elements", std::move(r));
}

Result<InputStep> input_step_from_json(const json::Value& v) {
    InputStep r;
    const std::array<json::FieldSpec, 2> fields{{
        {"waitFor", [&](const json::Value& x) { return json::read_string(x, r.waitFor); }},
        {"send", [&](const json::Value& x) { return json::read_string(x, r.send); }},
    }};
    return finish(v, fields, "struct InputStep", "struct InputStep with 2 elements", std::move(r));
}

// Anything but an array is refused as not being a sequence. An empty array gives an empty list.
// Elements are read in order, and the first element that fails ends the read with that element's
// error, dropping the steps already read.
Result<std::vector<InputStep>> input_steps_from_json(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<InputStep> steps;
    steps.reserve(v.size());
    for (const auto& element : v) {
        auto step = input_step_from_json(element);
        if (!step) return std::unexpected(step.error());
        steps.push_back(std::move(*step));
    }
    return steps;
}

// A string list with no record around it, so read_string_list's fault is turned into the error
// directly.
Result<std::vector<std::string>> string_list_from_json(const json::Value& v) {
    std::vector<std::string> out;
    if (auto f = json::read_string_list(v, out)) return std::unexpected(*f);
    return out;
}

// The JSON key is "stdin", but it is stored in stdin_text. The inputSteps value goes through the
// full step-list reader.
Result<ShellInput> shell_input_from_json(const json::Value& v) {
    ShellInput r;
    const std::array<json::FieldSpec, 6> fields{{
        {"program", [&](const json::Value& x) { return json::read_string(x, r.program); }},
        {"args", [&](const json::Value& x) { return json::read_string_list(x, r.args); }, false},
        {"cwd", [&](const json::Value& x) { return json::read_string(x, r.cwd); }},
        {"timeoutMs", [&](const json::Value& x) { return read_u64_field(x, r.timeoutMs); }, false},
        {"stdin", [&](const json::Value& x) { return json::read_optional_string(x, r.stdin_text); }, false},
        {"inputSteps",
         [&](const json::Value& x) -> json::Fault {
             // A failed step list becomes this field's fault, and finish then reports it.
             // Returning nullopt signals that the field was read.
             auto steps = input_steps_from_json(x);
             if (!steps) return steps.error();
             r.inputSteps = std::move(*steps);
             return std::nullopt;
         },
         false},
    }};
    return finish(v, fields, "struct ShellInput", "struct ShellInput with 6 elements", std::move(r));
}

Result<AppInput> app_input_from_json(const json::Value& v) {
    AppInput r;
    const std::array<json::FieldSpec, 2> fields{{
        {"appId", [&](const json::Value& x) { return json::read_string(x, r.appId); }},
        {"processId", [&](const json::Value& x) { return json::read_optional_u32(x, r.processId); }, false},
    }};
    return finish(v, fields, "struct AppInput", "struct AppInput with 2 elements", std::move(r));
}

// elementId uses the shared u64 reader, and value is read as an optional string.
Result<ActInput> act_input_from_json(const json::Value& v) {
    ActInput r;
    const std::array<json::FieldSpec, 5> fields{{
        {"appId", [&](const json::Value& x) { return json::read_string(x, r.appId); }},
        {"observationId", [&](const json::Value& x) { return json::read_string(x, r.observationId); }},
        {"elementId", [&](const json::Value& x) { return read_u64_field(x, r.elementId); }},
        {"action", [&](const json::Value& x) { return json::read_string(x, r.action); }},
        {"value", [&](const json::Value& x) { return json::read_optional_string(x, r.value); }, false},
    }};
    return finish(v, fields, "struct ActInput", "struct ActInput with 5 elements", std::move(r));
}

// The mode, numbers and prefix are only shaped here; nothing in this reader checks what they
// contain.
Result<wms::Input> wms_input_from_json(const json::Value& v) {
    wms::Input r;
    const std::array<json::FieldSpec, 4> fields{{
        {"mode", [&](const json::Value& x) { return json::read_string(x, r.mode); }},
        {"numbers", [&](const json::Value& x) { return json::read_string_list(x, r.numbers); }},
        {"startSequence", [&](const json::Value& x) { return json::read_u32(x, r.startSequence); }, false},
        {"prefix", [&](const json::Value& x) { return json::read_string(x, r.prefix); }, false},
    }};
    return finish(v, fields, "struct Input", "struct Input with 4 elements", std::move(r));
}

}  // namespace varn::agent_runtime
