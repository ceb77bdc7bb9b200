#pragma once
// The command access table: which page may call which command, checked before
// anything runs.

#include <optional>
#include <string>
#include <string_view>

namespace varn::config {

// Nothing when the command `key` may run for the window `window_label` in the
// given context; otherwise the refusal text "Command <key> not allowed by ACL".
// `context` is "local" for the built-in pages, otherwise the calling page's URL.
std::optional<std::string> check_command_access(std::string_view key, std::string_view window_label,
                                                std::string_view context);

}  // namespace varn::config
