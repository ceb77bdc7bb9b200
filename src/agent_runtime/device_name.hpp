#pragma once
// What the device information says about the system it runs on.
#include <cstdint>
#include <string>
#include <string_view>

namespace varn::agent_runtime {

std::string_view platform_name();
// The computer's name, or the platform's name where it has none usable.
std::string computer_name();
std::uint32_t current_process_id();

}  // namespace varn::agent_runtime
