// The command and the tool as the program reaches them after installation.
#include "app/install/wms.hpp"
#include "app/wiring.hpp"
#include "support/test_app.hpp"
#include "wms/credential.hpp"
#include "wms/fake_wms_process.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

namespace varn::wms {
namespace {

// Each test gets a fake WMS process, an in-memory credential store, and a link pointed at the
// fake's address. The sleep returns at once, so any wait a query makes costs no time.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        env->store = std::make_shared<MemoryCredentialStore>();
        env->query.link = LinkOptions{fake.base_address(), kRequestTimeout};
        env->query.sleep = [](std::chrono::milliseconds) {};
    }
    testing::FakeWms fake;
    // Shared by the page command and the tools, so both read the same credential store.
    std::shared_ptr<WmsEnvironment> env = std::make_shared<WmsEnvironment>();
};

TEST_F(InstallTest, ConnectionCommandAndQueryToolShareTheCredential) {
    Wiring wiring;
    // The page command and the tools are given the same env; connecting through one must make the
    // other work.
    wiring.wms = env;
    const auto wms_connection =
        page_commands(wiring)
            .operation<Result<json::Value>(std::string, std::string, std::optional<std::string>, WindowLabel)>(
                "wms_connection");
    agent_runtime::ToolServices services;
    install_wms_tools(services, env);

    // The fake is set to issue a fixed token when connecting.
    fake.set_state({{"fixed_token", "tok-i"}});
    auto connected = wms_connection("owner-i", "connect", "12345678", "main");
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ((*connected)["connected"], true);

    const json::Value input = {{"mode", "tracking"}, {"numbers", {"A1"}}};
    EXPECT_TRUE(services.parse_wms_query_input(input).has_value());
    // A tracking query without numbers is unreadable input.
    EXPECT_EQ(services.parse_wms_query_input(json::Value{{"mode", "tracking"}}).error(), kInputUnreadable);

    varn::testing::TestApp app;
    (**agent_runtime::task_map(app.state()).lock())["task-i"].status = "running";
    agent_runtime::ToolCall call{"task-i", "call-1", "wms.query", input};
    auto result = services.tools.at("wms.query").run(app, "owner-i", call);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["requestedNumbers"], json::Value::array({"A1"}));

    auto disconnected = wms_connection("owner-i", "disconnect", std::nullopt, "main");
    ASSERT_TRUE(disconnected.has_value());
    // After disconnect the same call fails with kNotPaired, so the tool no longer sees the
    // credential.
    EXPECT_EQ(services.tools.at("wms.query").run(app, "owner-i", call).error(), kNotPaired);
}

}  // namespace
}  // namespace varn::wms
