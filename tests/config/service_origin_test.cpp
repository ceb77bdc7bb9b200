// Where the process's service origin comes from: the build, or in a test
// build the environment, checked like the build's own setting.
#include "config/service_origin.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace varn::config {
namespace {

// choose_service_origin takes the built-in origin, whether this is a test build, and the
// environment value, which is null when unset.
TEST(ServiceOrigin, BuildOrEnvironment) {
    constexpr std::string_view built_in = "https://varn.example";
    const std::string refused = "VARN_SERVICE_ORIGIN: service origin ";
    struct Case {
        bool test_build;
        const char* value;                  // null: unset
        std::optional<std::string> chosen;  // nothing: refused
    };
    const Case cases[] = {
        {false, nullptr, "https://varn.example"},
        {false, "https://127.0.0.1:40001", "https://varn.example"},  // a release build never looks
        {false, "http://evil", "https://varn.example"},
        {true, nullptr, "https://varn.example"},
        {true, "https://127.0.0.1:40001", "https://127.0.0.1:40001"},
        {true, "https://localhost", "https://localhost"},
        {true, "", std::nullopt},
        {true, "http://127.0.0.1:40001", std::nullopt},
        {true, "https://127.0.0.1:40001/", std::nullopt},
        {true, "https://127.0.0.1:40001/app", std::nullopt},
        {true, "https://LOCALHOST:40001", std::nullopt},
        {true, "https://127.0.0.1:443", std::nullopt},
        {true, "https://user@127.0.0.1:40001", std::nullopt},
        {true, "https://127.0.0.1:40001?x", std::nullopt},
        {true, "https://", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = choose_service_origin(built_in, c.test_build, c.value);
        std::string what =
            std::string(c.test_build ? "test build, " : "release build, ") + (c.value ? c.value : "unset");
        if (c.chosen) {
            ASSERT_TRUE(got) << what << ": " << got.error();
            EXPECT_EQ(*got, *c.chosen) << what;
        } else {
            // The streamed message is built only when the assertion fails, that is when got holds
            // a value, so *got shows the origin chosen by mistake.
            ASSERT_FALSE(got) << what << " -> " << *got;
            EXPECT_EQ(got.error(), refused + c.value + " is not https://host[:port]") << what;
        }
    }
}

}  // namespace
}  // namespace varn::config
