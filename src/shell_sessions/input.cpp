/*
 * Turns JSON values into the shell tools' input records, or into the JSON reader's fault text.
 * session_input_from_json finds the "operation" tag, either as an object member or as the first
 * element of an array, and hands the whole value to one reader per variant. Each of those readers
 * builds a FieldSpec table whose lambdas write straight into a local record. read_body then
 * applies that table to the object's members or to the array's remaining elements.
 * shell_input_from_json and the InputStep readers call json::read_record directly, and a step list
 * is read one element at a time.
 */
#include "shell_sessions/input.hpp"

#include "json/serde.hpp"

#include <array>
#include <span>

namespace varn::shell_sessions {

namespace {

using json::Fault;
using json::FieldSpec;
using json::RecordSpec;
using json::Value;

// The tag key. It is passed to read_record_members along with each variant's spec, because the
// object form carries the tag among that variant's own fields.
constexpr std::string_view kTag = "operation";
// These names are listed in the unknown-variant error, in the same order the dispatch below tests
// them.
constexpr std::string_view kVariants[] = {"start", "read", "write", "stop"};

// Reads one variant's body, from the object's other members or the array's
// further elements.
template <typename T>
std::expected<Input, std::string> read_body(const Value& whole, std::span<const FieldSpec> fields,
                                            std::string_view name, std::string_view length, T& record) {
    // `name` and `length` are the two descriptions that go into the reader's error texts, for
    // example Start's "with 4 elements" for its four fields.
    const RecordSpec spec{name, length, fields};
    Fault fault;
    if (whole.is_object()) {
        fault = json::read_record_members(whole, spec, kTag);
    } else {
        // Precondition: a value that is not an object is a non-empty array whose front is the tag,
        // as session_input_from_json ensures. Skipping one element drops the tag, so
        // ["read","s1",500] becomes ["s1",500] and is matched to sessionId and waitMs in
        // declaration order.
        const auto& arr = whole.get_ref<const Value::array_t&>();
        fault = json::read_record_elements(std::span<const Value>(arr.data() + 1, arr.size() - 1), spec);
    }
    // The lambdas have already filled `record` in place; it is moved into the variant only when no
    // fault came back.
    if (fault) return std::unexpected(*fault);
    return Input(std::move(record));
}

std::expected<Input, std::string> read_start_input(const Value& whole) {
    Start r;
    // Each lambda captures `r` by reference, so every field read lands in the record that
    // read_body later moves out.
    const FieldSpec fields[] = {
        {"program", [&](const Value& v) { return json::read_string(v, r.program); }},
        {"args", [&](const Value& v) { return json::read_string_list(v, r.args); }, false},
        {"cwd", [&](const Value& v) { return json::read_string(v, r.cwd); }},
        {"timeoutMs", [&](const Value& v) { return json::read_u64(v, r.timeoutMs); }},
    };
    return read_body(whole, fields, "struct variant Input::Start", "struct variant Input::Start with 4 elements", r);
}

std::expected<Input, std::string> read_read_input(const Value& whole) {
    Read r;
    const FieldSpec fields[] = {
        {"sessionId", [&](const Value& v) { return json::read_string(v, r.sessionId); }},
        {"waitMs", [&](const Value& v) { return json::read_u64(v, r.waitMs); }, false},
    };
    return read_body(whole, fields, "struct variant Input::Read", "struct variant Input::Read with 2 elements", r);
}

std::expected<Input, std::string> read_write_input(const Value& whole) {
    Write r;
    const FieldSpec fields[] = {
        {"sessionId", [&](const Value& v) { return json::read_string(v, r.sessionId); }},
        {"text", [&](const Value& v) { return json::read_string(v, r.text); }},
        {"closeStdin", [&](const Value& v) { return json::read_bool(v, r.closeStdin); }, false},
    };
    return read_body(whole, fields, "struct variant Input::Write", "struct variant Input::Write with 3 elements", r);
}

std::expected<Input, std::string> read_stop_input(const Value& whole) {
    Stop r;
    const FieldSpec fields[] = {
        {"sessionId", [&](const Value& v) { return json::read_string(v, r.sessionId); }},
    };
    return read_body(whole, fields, "struct variant Input::Stop", "struct variant Input::Stop with 1 element", r);
}

}  // namespace

std::expected<Input, std::string> session_input_from_json(const Value& value) {
    const Value* tag = nullptr;
    if (value.is_object()) {
        // The tag is looked for before anything else is judged.
        const auto it = value.find(std::string(kTag));
        if (it != value.end()) tag = &*it;
    } else if (value.is_array()) {
        // An empty array leaves `tag` null and fails as a missing field. This also keeps
        // read_body's data()+1 from ever running on an empty array.
        if (!value.empty()) tag = &value.front();
    } else {
        return std::unexpected(json::invalid_type(value, "internally tagged enum Input"));
    }
    if (!tag) return std::unexpected(json::missing_field(kTag));
    // A non-string tag, such as 3, fails as an invalid variant identifier before any body field is
    // looked at.
    if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    if (name == "start") return read_start_input(value);
    if (name == "read") return read_read_input(value);
    if (name == "write") return read_write_input(value);
    if (name == "stop") return read_stop_input(value);
    // The comparison is exact, so any other name, including "Start" with a capital, fails as an
    // unknown variant that lists kVariants.
    return std::unexpected(json::unknown_variant(name, kVariants));
}

Result<InputStep> input_step_from_json(const json::Value& v) {
    InputStep r;
    const std::array<FieldSpec, 2> fields{{
        {"waitFor", [&](const Value& x) { return json::read_string(x, r.waitFor); }},
        {"send", [&](const Value& x) { return json::read_string(x, r.send); }},
    }};
    if (auto f = json::read_record(v, {"struct InputStep", "struct InputStep with 2 elements", fields}))
        return std::unexpected(*f);
    return r;
}

// Anything but an array fails. The first bad element fails the whole list with that element's
// text, so no partial list is ever returned.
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

Result<ShellInput> shell_input_from_json(const json::Value& v) {
    ShellInput r;
    const std::array<FieldSpec, 6> fields{{
        {"program", [&](const Value& x) { return json::read_string(x, r.program); }},
        {"args", [&](const Value& x) { return json::read_string_list(x, r.args); }, false},
        {"cwd", [&](const Value& x) { return json::read_string(x, r.cwd); }},
        {"timeoutMs", [&](const Value& x) { return json::read_u64(x, r.timeoutMs); }, false},
        {"stdin", [&](const Value& x) { return json::read_optional_string(x, r.stdin_text); }, false},
        {"inputSteps",
         [&](const Value& x) -> Fault {
             // Adapts the step list's Result to the Fault form a FieldSpec returns: the error text
             // on failure, or nullopt once the steps are stored in the record.
             auto steps = input_steps_from_json(x);
             if (!steps) return steps.error();
             r.inputSteps = std::move(*steps);
             return std::nullopt;
         },
         false},
    }};
    if (auto f = json::read_record(v, {"struct ShellInput", "struct ShellInput with 6 elements", fields}))
        return std::unexpected(*f);
    return r;
}

}  // namespace varn::shell_sessions
