/*
 * Tests that handle_framework_operation answers the "plugin:app" description queries with fixed
 * values and refuses every other listed key with an error text. Operations switched off have their
 * own constant, event operations name the event bus that serves them, and the rest are named as
 * not supported.
 */
#include "config/framework_operations.hpp"
#include "config/texts.hpp"

#include <gtest/gtest.h>

namespace varn::config {
namespace {

TEST(FrameworkOperations, AppQueriesAnswerFromTheDescription) {
    // bundle_type must come back as a JSON null inside a successful answer, not as an error.
    const std::pair<const char*, json::Value> cases[] = {
        {"plugin:app|name", "VARN"},
        {"plugin:app|version", "0.3.3"},
        {"plugin:app|identifier", "app.varn.desktop"},
        {"plugin:app|framework_version", std::string(framework_version())},
        {"plugin:app|supports_multiple_windows", true},
        {"plugin:app|bundle_type", nullptr},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        auto answer = handle_framework_operation(key, json::Value::object(), "main");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, expected);
    }
    // Checked because the framework_version case above would also pass if both sides were empty.
    EXPECT_FALSE(framework_version().empty());
}

TEST(FrameworkOperations, OthersAnswerAnErrorAndDoNothing) {
    const std::pair<const char*, std::string> cases[] = {
        {"plugin:image|from_path", std::string(kImageFromPathDisabled)},
        {"plugin:tray|set_temp_dir_path", std::string(kTraySetTempDirDisabled)},
        {"plugin:event|listen", operation_served_by_event_bus_text("plugin:event|listen")},
        {"plugin:event|emit_to", operation_served_by_event_bus_text("plugin:event|emit_to")},
        {"plugin:window|title", operation_not_supported_text("plugin:window|title")},
        {"plugin:path|join", operation_not_supported_text("plugin:path|join")},
        {"plugin:app|register_listener", operation_not_supported_text("plugin:app|register_listener")},
        {"plugin:app|exit", operation_not_supported_text("plugin:app|exit")},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        // The same path argument goes with every key, so each error depends on the key alone.
        auto answer = handle_framework_operation(key, json::Value{{"path", "/etc/passwd"}}, "main");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), expected);
    }
}

}  // namespace
}  // namespace varn::config
