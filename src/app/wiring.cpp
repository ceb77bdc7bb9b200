#include "app/wiring.hpp"

#include "agent_runtime/tool_table.hpp"
#include "desktop/opener.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace varn {

Wiring wire_features() {
    Wiring w;
    w.tools = std::make_shared<agent_runtime::ToolTable>();
    w.open_limiter = std::make_shared<desktop::OpenLimiter>();
    std::vector<const FeatureWiring*> wirings(feature_wirings().begin(), feature_wirings().end());
    // The list comes in file-name order; the order keys alone decide.
    std::ranges::stable_sort(wirings, {}, &FeatureWiring::order);
    for (const FeatureWiring* wiring : wirings) wiring->wire(w);
    return w;
}

}  // namespace varn
