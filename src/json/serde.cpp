/*
 * Builds error texts in the serde family's wording and reads JSON values into typed fields, each
 * reader returning a Fault and setting its output only on success. read_record sends an object to
 * read_members and an array to read_elements. Both call each FieldSpec's reader, which writes into
 * the record being built, and stop at the first fault. The two variant-body entry points reuse the
 * same helpers: the array body gets a different too-long text, and the object body skips the tag
 * key.
 */
#include "json/serde.hpp"

#include <limits>

namespace varn::json {

// Integers and floats quote their dump text in backticks. A string's dump already carries its
// quotes, so it gets no backticks: a string x reads as string "x".
std::string unexpected(const Value& found) {
    switch (found.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return found.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer `" + dump(found) + "`";
        case Value::value_t::number_float:
            return "floating point `" + dump(found) + "`";
        case Value::value_t::string:
            return "string " + dump(found);
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
    return "invalid value: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// Zero names give "there are no fields", one gives a ticked name, and two are joined with "or".
// Three or more read "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    const auto tick = [](std::string_view n) {
        // Appended in order: GCC 12 at -O3 takes `"`" + std::string` (an
        // insert at the front) for an overlapping copy and warns.
        std::string out;
        out.reserve(n.size() + 2);
        out += '`';
        out += n;
        out += '`';
        return out;
    };
    switch (names.size()) {
        case 0:
            return "there are no fields";
        case 1:
            return tick(names[0]);
        case 2:
            return tick(names[0]) + " or " + tick(names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += tick(names[i]);
            }
            return out;
        }
    }
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    // Handled here because one_of on no names would yield "expected there are no fields".
    if (expected.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
    return "unknown field `" + std::string(key) + "`, expected " + one_of(expected);
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    if (expected.empty()) return "unknown variant `" + std::string(found) + "`, there are no variants";
    return "unknown variant `" + std::string(found) + "`, expected " + one_of(expected);
}

// Only a JSON string is accepted; numbers or booleans are never converted to text.
Fault read_string(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

Fault read_bool(const Value& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

namespace {

// An integer that fits [0, max], else the invalid-value or invalid-type text.
Fault read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    // Values the library holds as unsigned, checked against the caller's upper bound.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > max) return invalid_value(v, expected);
        out = u;
        return std::nullopt;
    }
    if (v.is_number_integer()) {  // signed storage: built natively, or negative
        const auto i = v.get<std::int64_t>();
        // A negative value, or one above max, is a value fault: -1 read as u64 gives "invalid
        // value: integer `-1`, expected u64".
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return invalid_value(v, expected);
        out = static_cast<std::uint64_t>(i);
        return std::nullopt;
    }
    // Floats land here even when their value is whole, so they are type faults, not value faults.
    return invalid_type(v, expected);
}

}  // namespace

Fault read_u64(const Value& v, std::uint64_t& out) {
    return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Fault read_u32(const Value& v, std::uint32_t& out) {
    std::uint64_t u = 0;
    if (auto f = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", u)) return f;
    // The cast cannot truncate, since read_unsigned already held the value to the u32 maximum.
    out = static_cast<std::uint32_t>(u);
    return std::nullopt;
}

Fault read_i32(const Value& v, std::int32_t& out) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned above the i32 maximum, such as 3000000000, is a value fault.
        if (u > static_cast<std::uint64_t>(hi)) return invalid_value(v, "i32");
        out = static_cast<std::int32_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < lo || i > hi) return invalid_value(v, "i32");
        out = static_cast<std::int32_t>(i);
        return std::nullopt;
    }
    return invalid_type(v, "i32");
}

Fault read_string_list(const Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> list;
    // Filled into a local list so that `out` stays untouched when any element fails. The first bad
    // element's fault is returned without its index.
    list.reserve(v.size());
    for (const auto& e : v) {
        std::string s;
        if (auto f = read_string(e, s)) return f;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return std::nullopt;
}

Fault read_string_map(const Value& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    // Built locally for the same reason as the list: a non-string value leaves `out` as it was.
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : v.items()) {
        std::string s;
        if (auto f = read_string(value, s)) return f;
        map.emplace(key, std::move(s));
    }
    out = std::move(map);
    return std::nullopt;
}

Fault read_optional_string(const Value& v, std::optional<std::string>& out) {
    // Null clears any value `out` held before.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto f = read_string(v, s)) return f;
    out = std::move(s);
    return std::nullopt;
}

Fault read_optional_u32(const Value& v, std::optional<std::uint32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::uint32_t u = 0;
    if (auto f = read_u32(v, u)) return f;
    out = u;
    return std::nullopt;
}

namespace {

// Field keys in declaration order, for listing in the unknown-field text.
std::vector<std::string_view> keys_of(const RecordSpec& spec) {
    std::vector<std::string_view> keys;
    keys.reserve(spec.fields.size());
    for (const auto& f : spec.fields) keys.push_back(f.key);
    return keys;
}

// Members in key order (the order the object keeps them); the smallest faulty
// key decides; missing fields are reported only once every member was read.
Fault read_members(const Value& object, const RecordSpec& spec, std::string_view skip_key, bool skipping) {
    // One flag per declared field, set once its member has been read.
    std::vector<bool> seen(spec.fields.size(), false);
    for (const auto& [key, value] : object.items()) {
        // Only the variant-body form skips, passing over the tag's key so it is neither read nor
        // reported as unknown.
        if (skipping && key == skip_key) continue;
        std::size_t i = 0;
        while (i < spec.fields.size() && spec.fields[i].key != key) ++i;
        // With refuse, the first unknown key ends the read with every declared key listed. With
        // skip, the member is ignored.
        if (i == spec.fields.size()) {
            if (spec.unknown == UnknownKeys::skip) continue;
            const auto keys = keys_of(spec);
            return unknown_field(key, keys);
        }
        // Earlier field readers have already written into the record, so on a fault the record is
        // partly filled.
        if (auto f = spec.fields[i].read(value)) return f;
        seen[i] = true;
    }
    // Run only after every member was read, so a bad member value is reported ahead of a missing
    // field.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].required && !seen[i]) return missing_field(spec.fields[i].key);
    }
    return std::nullopt;
}

// Fields in declaration order from consecutive elements.
Fault read_elements(std::span<const Value> elements, const RecordSpec& spec, bool as_sequence_body) {
    // Index of the next unread element; it advances only when a field consumes one.
    std::size_t next = 0;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        // Once elements run out, optional fields keep their initial values. The first required
        // field past the end reports its own index as the count: an empty array read as ToolCall
        // gives "invalid length 0, expected struct ToolCall with 4 elements".
        if (next < elements.size()) {
            if (auto f = spec.fields[i].read(elements[next])) return f;
            ++next;
        } else if (spec.fields[i].required) {
            return invalid_length(i, spec.length_text);
        }
    }
    // Leftover elements: a variant body with 2 fields and 3 elements gives "invalid length 3,
    // expected 2 elements in sequence". A plain array gives "fewer elements in array".
    if (next < elements.size()) {
        if (as_sequence_body) {
            const auto n = spec.fields.size();
            return invalid_length(elements.size(),
                                  std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
        }
        return invalid_length(elements.size(), "fewer elements in array");
    }
    return std::nullopt;
}

}  // namespace

Fault read_record(const Value& v, const RecordSpec& spec) {
    // An object is tried first; an array is accepted only when the spec allows it.
    if (v.is_object()) return read_members(v, spec, {}, false);
    if (v.is_array() && spec.accept_array) {
        const auto& arr = v.get_ref<const Value::array_t&>();
        return read_elements(std::span<const Value>(arr.data(), arr.size()), spec, false);
    }
    // Any other value, or an array when arrays are refused, gives the record's name: "invalid
    // type: null, expected struct ToolCall".
    return invalid_type(v, spec.name_text);
}

// The too-long text here counts fields, not the length_text used for a plain array.
Fault read_record_elements(std::span<const Value> elements, const RecordSpec& spec) {
    return read_elements(elements, spec, true);
}

Fault read_record_members(const Value& object, const RecordSpec& spec, std::string_view skip_key) {
    // Same member rules as read_record, minus the tag key.
    return read_members(object, spec, skip_key, true);
}

}  // namespace varn::json
