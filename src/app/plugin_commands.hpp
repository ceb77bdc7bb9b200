#pragma once
// The framework operations after the access check ("plugin:" keys): the
// page event bus (listen, unlisten, emit, emit_to) on the web shell's bus,
// then the description's queries of the configuration module.
#include "core/command_args.hpp"

#include <string_view>

namespace varn {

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

// Answers the call; true for every "plugin:" key it was given.
bool handle_plugin(platform::WebShell& shell, CommandCall call);

}  // namespace varn
