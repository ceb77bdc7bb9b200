#pragma once
// The wms.query tool of the agent runtime, over the operations it runs (the
// WMS link's in the program; tests bring others).
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <functional>
#include <string>

namespace varn::wms {

struct WmsToolOps {
    // Nothing when the input is a valid query, else its refusal text.
    std::function<Result<void>(const json::Value& input)> parse_wms_query_input;
    // The query's result, or its failure's text.
    std::function<Result<json::Value>(App&, const std::string& owner, const agent_runtime::ToolCall& call)>
        run_wms_query;
};

void add_wms_tools(agent_runtime::ToolTable& tools, WmsToolOps ops);

}  // namespace varn::wms
