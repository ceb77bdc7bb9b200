#pragma once
// Strict record reading on top of json::Value, with the error texts our
// peers already know (the wording of the serde family of readers):
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u64
//   invalid length 0, expected struct PathInput with 1 element
//   missing field `path`
//   unknown field `x`, expected `path`
//   unknown variant `Start`, expected one of `start`, `read`, `write`, `stop`
//   duplicate field `status`
//
// A record is read from an object that holds only the record's keys (members
// visited in key order, so the smallest faulty key decides the error) or from
// an array holding the fields in declaration order.
#include "json/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::json {

// An error text, or nothing on success.
using Fault = std::optional<std::string>;

// "integer `5`", "null", "boolean `true`", "string \"x\"",
// "floating point `1.5`", "sequence", "map".
std::string unexpected(const Value& found);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for none.
std::string one_of(std::span<const std::string_view> names);

// Field value readers. Each leaves `out` untouched on failure.
Fault read_string(const Value& v, std::string& out);                             // expected a string
Fault read_bool(const Value& v, bool& out);                                      // expected a boolean
Fault read_u64(const Value& v, std::uint64_t& out);                              // expected u64
Fault read_u32(const Value& v, std::uint32_t& out);                              // expected u32
Fault read_i32(const Value& v, std::int32_t& out);                               // expected i32
Fault read_string_list(const Value& v, std::vector<std::string>& out);           // expected a sequence
Fault read_string_map(const Value& v, std::map<std::string, std::string>& out);  // expected a map
// Optional kinds: null gives none, anything else is read as the plain kind.
Fault read_optional_string(const Value& v, std::optional<std::string>& out);
Fault read_optional_u32(const Value& v, std::optional<std::uint32_t>& out);

// One field of a record, in declaration order.
struct FieldSpec {
    std::string_view key;
    // Reads the member's value into the record under construction.
    std::function<Fault(const Value&)> read;
    // Required fields are reported missing; the others keep the value the
    // record was initialised with (none, or their default).
    bool required = true;
};

enum class UnknownKeys { refuse, skip };

struct RecordSpec {
    std::string_view name_text;    // "struct PathInput"
    std::string_view length_text;  // "struct PathInput with 1 element"
    std::span<const FieldSpec> fields;
    UnknownKeys unknown = UnknownKeys::refuse;
    bool accept_array = true;
};

// Reads `v` as the record, calling each field's reader. Gives the first fault.
Fault read_record(const Value& v, const RecordSpec& spec);

// Array-body form used for enum variants: the elements after the tag.
// Too long gives "invalid length N, expected K elements in sequence".
Fault read_record_elements(std::span<const Value> elements, const RecordSpec& spec);
// Object-body form used for enum variants: members except `skip_key`.
Fault read_record_members(const Value& object, const RecordSpec& spec, std::string_view skip_key);

}  // namespace varn::json
