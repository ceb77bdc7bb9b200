// The command and the tool as the program reaches them after installation.
#include "app/wirings/wms.hpp"
#include "app/wiring.hpp"
#include "support/test_app.hpp"
#include "wms/credential.hpp"
#include "wms/fake_wms_process.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

namespace varn::wms {
namespace {

class InstallTest : public ::testing::Test {
protected:
    // Points the query link at the fake WMS server with kRequestTimeout, keeps credentials in
    // memory, and makes every wait the query asks for return at once so the test never sleeps.
    void SetUp() override {
        env->store = std::make_shared<MemoryCredentialStore>();
        env->query.link = LinkOptions{fake.base_address(), kRequestTimeout};
        env->query.sleep = [](std::chrono::milliseconds) {};
    }
    testing::FakeWms fake;
    // One environment is handed to both the page command and the tool, so a credential stored
    // through one is the one the other reads.
    std::shared_ptr<WmsEnvironment> env = std::make_shared<WmsEnvironment>();
};

TEST_F(InstallTest, ConnectionCommandAndQueryToolShareTheCredential) {
    Wiring wiring;
    wiring.wms = env;
    // The command is looked up by name with its exact signature (owner, action, optional text,
    // window label), so a mismatch there shows up in this test.
    const auto wms_connection =
        page_commands(wiring)
            .operation<Result<json::Value>(std::string, std::string, std::optional<std::string>, WindowLabel)>(
                "wms_connection");
    agent_runtime::ToolTable tools;
    wire_wms_tool(tools, env);
    const agent_runtime::AgentTool* query = tools.find("wms.query");
    // The tool must come with a miniapp gate, which the test calls itself before running the tool.
    ASSERT_TRUE(query && query->miniapp && query->miniapp->gate);
    const std::vector<std::string> none;
    const agent_runtime::MiniappGrants grants{none, none};

    // Fixes the token the fake hands out, so connecting succeeds with a known credential.
    fake.set_state({{"fixed_token", "tok-i"}});
    auto connected = wms_connection("owner-i", "connect", "12345678", "main");
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ((*connected)["connected"], true);

    const json::Value input = {{"mode", "tracking"}, {"numbers", {"A1"}}};
    varn::testing::TestApp app;
    agent_runtime::ToolCall call{"task-i", "call-1", "wms.query", input};
    const agent_runtime::ToolReading reading = tools.read_input(call);
    EXPECT_TRUE(query->miniapp->gate(call, reading, grants, app.state()).has_value());
    // A tracking query without numbers cannot be read, and the gate refuses it with
    // kInputUnreadable instead of passing it on.
    agent_runtime::ToolCall unread{"task-i", "call-0", "wms.query", json::Value{{"mode", "tracking"}}};
    EXPECT_EQ(query->miniapp->gate(unread, tools.read_input(unread), grants, app.state()).error(), kInputUnreadable);

    (**agent_runtime::native_task_store(app.state()).lock())["task-i"].status = agent_runtime::TaskStatus::running;
    const auto run = [&] { return query->run(agent_runtime::ToolContext{app, call, "owner-i", reading}, true); };
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->output["requestedNumbers"], json::Value::array({"A1"}));

    // Disconnecting through the command makes the same run fail with kNotPaired, so the tool reads
    // the credential the command manages.
    auto disconnected = wms_connection("owner-i", "disconnect", std::nullopt, "main");
    ASSERT_TRUE(disconnected.has_value());
    EXPECT_EQ(run().error(), kNotPaired);
}

}  // namespace
}  // namespace varn::wms
