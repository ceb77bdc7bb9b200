#pragma once
// Tool calls and results read from JSON text, as the tests read what the
// runtime answered or what they write by hand: strictly, a key repeated in
// the record object itself refused (a free value inside may repeat one, the
// later wins). The errors carry the line and column.
#include "agent_runtime/records.hpp"
#include "json/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace varn::testing {

namespace detail {

template <typename Record>
std::expected<Record, std::string> record_from_text(std::string_view text,
                                                    std::expected<Record, std::string> (*reader)(const json::Value&)) {
    json::ParseOptions options;
    options.refuse_duplicate = [](json::ObjectPath path, std::string_view) { return path.empty(); };
    auto value = json::parse(text, options);
    if (!value) return std::unexpected(value.error().text());
    return reader(*value);
}

}  // namespace detail

inline std::expected<agent_runtime::ToolCall, std::string> tool_call_from_json_text(std::string_view text) {
    return detail::record_from_text(text, agent_runtime::tool_call_from_json);
}

inline std::expected<agent_runtime::ToolResult, std::string> tool_result_from_json_text(std::string_view text) {
    return detail::record_from_text(text, agent_runtime::tool_result_from_json);
}

}  // namespace varn::testing
