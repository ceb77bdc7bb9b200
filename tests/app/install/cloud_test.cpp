#include "app/install/cloud.hpp"
#include "core/app_state.hpp"

#include <gtest/gtest.h>

namespace varn::cloud {
namespace {

TEST(InstallCloud, ChecksGiveTheReadersTextsAndAMissingClientIsNoSuccess) {
    Operations ops;
    install_cloud(ops);
    ASSERT_TRUE(ops.check_cloud_request && ops.check_multipart_request && ops.cloud_request &&
                ops.cloud_multipart && ops.browser_login);
    EXPECT_EQ(ops.check_cloud_request(json::Value::parse(R"({"path":"/x"})")), "missing field `method`");
    EXPECT_EQ(ops.check_cloud_request(json::Value::parse(R"({"method":"GET","path":"/x"})")), std::nullopt);
    EXPECT_EQ(ops.check_multipart_request(json::Value::parse(R"({"method":"GET","path":"/x","items":[{}]})")),
              "missing field `name`");

    AppState state;  // no client built
    auto r = ops.cloud_request(json::Value::parse(R"({"method":"GET","path":"/x"})"), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "VARN cloud request failed: the HTTP client is not available");
    auto login = ops.browser_login(state);
    ASSERT_FALSE(login);
}

}  // namespace
}  // namespace varn::cloud
