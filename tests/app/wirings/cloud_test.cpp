/*
 * Checks the cloud commands installed in the page command table. Each row first reads its JSON
 * payload with the cloud module's own readers, and only then looks for the shared HTTP client. The
 * TestApp builds no client, so every well-formed payload fails with the same missing-client text,
 * while a malformed one fails with the reader's text naming the command and the missing field.
 * run_row drives one row synchronously and treats an answer that comes later as a failure.
 */
#include "app/wiring.hpp"
#include "cloud/cloud_bridge.hpp"
#include "core/app_state.hpp"
#include "core/call_fixture.hpp"
#include "net/http_client.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varn::cloud {
namespace {

// What the row answers for a call whose payload is `payload` (JSON text).
EncodedReply run_row(const OperationTable& ops, const std::string& name, const char* payload, App& app) {
    // A missing row is reported as a test failure and also turned into an error reply, so the
    // caller's checks still run.
    const CommandRow* row = ops.find(name);
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return std::unexpected(std::string("no row"));
    CommandCall call = testing::make_call(name, json::Value::parse(payload), &app, Responder([](Answer) {}));
    // The responder throws its answers away; only an immediate reply is examined, so a row that
    // answers later yields "no reply".
    ArmReply reply = row->operation->run(name, call);
    EXPECT_TRUE(reply.has_value()) << name << " answered later";
    return reply ? std::move(*reply) : EncodedReply(std::unexpected(std::string("no reply")));
}

TEST(InstallCloud, ChecksGiveTheReadersTextsAndAMissingClientIsNoSuccess) {
    using Client = std::shared_ptr<net::HttpClient>;
    const OperationTable ops = page_commands(Wiring{});
    ASSERT_TRUE(ops.operation<Result<JsonText>(CloudRequest, Client)>("cloud_request") &&
                ops.operation<Result<json::Value>(Client)>("browser_login") &&
                ops.operation<Result<JsonText>(json::Value, Client)>("cloud_multipart"));

    // The records are checked by the cloud module's own readers before the
    // client is looked for; a valid one without a client (none built) fails.
    testing::TestApp app;
    // This null client is what makes every valid payload below end in the `missing` text.
    ASSERT_EQ(app.state().http_client, nullptr);
    const std::string missing = "VARN cloud request failed: the HTTP client is not available";
    const struct {
        const char* name;
        const char* payload;
        std::string error;
    } cases[] = {
        {"cloud_request", R"({"request":{"path":"/x"}})",
         "invalid args `request` for command `cloud_request`: missing field `method`"},
        {"cloud_request", R"({"request":{"method":"GET","path":"/x"}})", missing},
        {"cloud_multipart", R"({"request":{"method":"GET","path":"/x","items":[{}]}})",
         "invalid args `request` for command `cloud_multipart`: missing field `name`"},
        {"cloud_multipart", R"({"request":{"method":"POST","path":"/x","items":[]}})", missing},
        {"browser_login", "{}", missing},
    };
    // Each case must fail, either with the reader's text for the malformed request or with the
    // missing-client text.
    for (const auto& c : cases) {
        auto reply = run_row(ops, c.name, c.payload, app);
        ASSERT_FALSE(reply.has_value()) << c.name << " " << c.payload;
        EXPECT_EQ(reply.error(), c.error) << c.name << " " << c.payload;
    }
}

}  // namespace
}  // namespace varn::cloud
