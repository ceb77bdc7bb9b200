#pragma once
// The wms.query tool of the agent runtime, over the operations it runs (the
// WMS link's in the program; tests bring others).
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"
#include "json/json.hpp"
#include "wms/query.hpp"

#include <functional>
#include <string>

namespace varn::wms {

struct WmsToolOps {
    // The input read and judged as a query, else its refusal text: the
    // row's one reading of the input.
    std::function<Result<Input>(const json::Value& input)> parse_wms_query_input;
    // The query's result, or its failure's text.
    std::function<Result<json::Value>(App&, const std::string& owner, const agent_runtime::ToolCall& call,
                                      const Input& input)>
        run_wms_query;
};

void add_wms_tools(agent_runtime::ToolTable& tools, WmsToolOps ops);

}  // namespace varn::wms
