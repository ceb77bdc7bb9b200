/*
 * Checks the cloud commands installed through page_commands. All three operations must be present.
 * The request checkers return the first missing field as a readable text, or nullopt when the
 * request is complete. With an AppState that has no HTTP client, both a cloud request and a
 * browser login must fail rather than report success.
 */
#include "app/install/cloud.hpp"
#include "app/wiring.hpp"
#include "core/app_state.hpp"

#include <gtest/gtest.h>

namespace varn::cloud {
namespace {

TEST(InstallCloud, ChecksGiveTheReadersTextsAndAMissingClientIsNoSuccess) {
    const OperationTable ops = page_commands(Wiring{});
    const auto& cloud_request = ops.operation<Result<JsonText>(json::Value, AppState&)>("cloud_request");
    const auto& browser_login = ops.operation<Result<json::Value>(AppState&)>("browser_login");
    ASSERT_TRUE(cloud_request && browser_login &&
                ops.operation<Result<JsonText>(json::Value, AppState&)>("cloud_multipart"));
    EXPECT_EQ(check_cloud_request(json::Value::parse(R"({"path":"/x"})")), "missing field `method`");
    EXPECT_EQ(check_cloud_request(json::Value::parse(R"({"method":"GET","path":"/x"})")), std::nullopt);
    EXPECT_EQ(check_multipart_request(json::Value::parse(R"({"method":"GET","path":"/x","items":[{}]})")),
              "missing field `name`");

    // A default-constructed AppState builds no client, so the request fails with this fixed text.
    AppState state;  // no client built
    auto r = cloud_request(json::Value::parse(R"({"method":"GET","path":"/x"})"), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "VARN cloud request failed: the HTTP client is not available");
    auto login = browser_login(state);
    ASSERT_FALSE(login);
}

}  // namespace
}  // namespace varn::cloud
