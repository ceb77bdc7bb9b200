#include "app/wiring.hpp"
#include "commands/dispatcher.hpp"
#include "config/configuration.hpp"
#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace varn::config {
namespace {

// The access table and the dispatcher must know the same commands: a command
// added on one side only would either never be admitted or be admitted
// without a handler.
TEST(DispatcherNames, EqualTheGroupedCommands) {
    const Dispatcher dispatcher(std::make_shared<const OperationTable>(page_commands(Wiring{})));
    std::multiset<std::string> dispatched;
    for (auto name : dispatcher.command_names()) dispatched.emplace(name);
    auto grouped_list = testing::test_configuration().command_names();
    std::multiset<std::string> grouped(grouped_list.begin(), grouped_list.end());
    EXPECT_EQ(dispatched, grouped);
    EXPECT_EQ(dispatched, std::multiset<std::string>(testing::kPageCommands.begin(), testing::kPageCommands.end()));

    for (const auto& name : grouped_list) {
        EXPECT_TRUE(dispatcher.handles(name)) << name;
        EXPECT_TRUE(testing::test_configuration().access.allowed.contains(name)) << name;
    }
}

}  // namespace
}  // namespace varn::config
