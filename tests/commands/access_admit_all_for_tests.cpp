// Test-only stand-in for the command access table, linked only into test
// builds that lack the configuration module: it admits every call.
#include "config/access.hpp"

namespace varn::config {

std::optional<std::string> check_command_access(std::string_view, std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace varn::config
