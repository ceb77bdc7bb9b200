#include "app/wiring.hpp"
#include "cloud/cloud_bridge.hpp"
#include "core/app_state.hpp"
#include "core/call_fixture.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace varn::cloud {
namespace {

// What the row answers for a call whose payload is `payload` (JSON text).
EncodedReply run_row(const OperationTable& ops, const std::string& name, const char* payload, App& app) {
    const CommandRow* row = ops.find(name);
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return std::unexpected(std::string("no row"));
    CommandCall call = testing::make_call(name, json::Value::parse(payload), &app, Responder([](Answer) {}));
    ArmReply reply = row->operation->run(name, call);
    EXPECT_TRUE(reply.has_value()) << name << " answered later";
    return reply ? std::move(*reply) : EncodedReply(std::unexpected(std::string("no reply")));
}

TEST(InstallCloud, ChecksGiveTheReadersTextsAndAMissingClientIsNoSuccess) {
    const OperationTable ops = page_commands(Wiring{});
    const auto& cloud_request = ops.operation<Result<JsonText>(CloudRequest, AppState&)>("cloud_request");
    const auto& browser_login = ops.operation<Result<json::Value>(AppState&)>("browser_login");
    ASSERT_TRUE(cloud_request && browser_login &&
                ops.operation<Result<JsonText>(json::Value, AppState&)>("cloud_multipart"));

    // The records are checked by the cloud module's own readers before the
    // operation runs; a valid one reaches it (and fails there, without a client).
    testing::TestApp app;
    EXPECT_EQ(run_row(ops, "cloud_request", R"({"request":{"path":"/x"}})", app).error(),
              "invalid args `request` for command `cloud_request`: missing field `method`");
    EXPECT_EQ(run_row(ops, "cloud_request", R"({"request":{"method":"GET","path":"/x"}})", app).error(),
              "VARN cloud request failed: the HTTP client is not available");
    EXPECT_EQ(run_row(ops, "cloud_multipart", R"({"request":{"method":"GET","path":"/x","items":[{}]}})", app).error(),
              "invalid args `request` for command `cloud_multipart`: missing field `name`");

    AppState state;  // no client built
    auto r = cloud_request(CloudRequest{.method = "GET", .path = "/x"}, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "VARN cloud request failed: the HTTP client is not available");
    auto login = browser_login(state);
    ASSERT_FALSE(login);
}

}  // namespace
}  // namespace varn::cloud
