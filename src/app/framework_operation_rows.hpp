#pragma once
// The framework operations ("plugin:" keys) as rows of the page commands'
// table: the page event bus (listen, unlisten, emit, emit_to) on the web
// shell's bus, and every other operation the description admits, answered
// by the configuration module.
#include "commands/operation_table.hpp"

#include <string_view>
#include <vector>

namespace varn {

namespace config {
struct Configuration;
}
namespace framework {
class EventBus;
}
namespace platform {
class WebShell;
}

inline constexpr std::string_view kBadEventName = "invalid event name";
inline constexpr std::string_view kNativeOnlyEventText = "event {} is sent by the program only";
inline constexpr std::string_view kBadEventArgs = "invalid arguments for {}: expected {}";

// Keeps the events whose receivers take them as the program's own word for
// the program alone.
void reserve_native_events(framework::EventBus& events);

// One row for each "plugin:" key the description's access table admits. The
// rows keep the shell and name their commands by the configuration's own
// texts: both outlive the table.
std::vector<CommandRow> framework_operation_rows(platform::WebShell& shell, const config::Configuration& configuration);

}  // namespace varn
