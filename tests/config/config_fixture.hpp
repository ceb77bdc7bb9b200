#pragma once
// Shared pieces of the configuration tests: the built-in description expanded
// against a fixed test origin, and the page command names as the command
// table lists them (kept here on purpose, so that a command added to the
// description or to this list alone fails the group test). Every count of
// page commands in the tests is this list's size.
#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace varn::config::testing {

inline constexpr std::string_view kTestOrigin = "https://varn.example";

inline constexpr auto kPageCommands = std::to_array<std::string_view>({
    "show_main",
    "show_zorlet",
    "hide_zorlet",
    "open_external",
    "start_capture_overlay",
    "capture_primary_screen",
    "preview_screenshot",
    "get_capture_layout",
    "copy_image_to_clipboard",
    "complete_capture",
    "cancel_capture",
    "list_grants",
    "choose_folder",
    "revoke_folder",
    "list_directory",
    "read_text_file",
    "write_text_file",
    "open_local_file",
    "list_app_grants",
    "choose_application",
    "revoke_application",
    "agent_device_info",
    "agent_task_begin",
    "agent_task_end",
    "agent_task_snapshot",
    "agent_approval_decide",
    "agent_execute_tool",
    "miniapp_execute_tool",
    "cloud_request",
    "cloud_multipart",
    "browser_login",
    "wms_connection",
});

inline const Configuration& test_configuration() {
    static const Configuration config = [] {
        auto built = expand_description(builtin_description(), kTestOrigin);
        if (!built) {
            ADD_FAILURE() << built.error();
            return Configuration{};
        }
        return std::move(*built);
    }();
    return config;
}

}  // namespace varn::config::testing
