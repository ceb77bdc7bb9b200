// Waiting for a page to listen (what the capture overlay relies on before it
// sends a page its screenshot), and which listener listened last.
#include "framework/event_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace varn::framework {
namespace {

using namespace std::chrono_literals;

TEST(EventBus, WaitListeningEndsWhenThePageListensOrAtItsDeadline) {
    EventBus bus;
    bus.listen("capture", "something-else");
    bus.listen("main", "varn-capture-image");
    // Another event, or another window's listener, is not the one waited for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bus.wait_listening("capture", "varn-capture-image", 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // A listen that comes while a thread waits ends the wait at once.
    std::promise<void> waiting;
    auto waited = std::async(std::launch::async, [&] {
        waiting.set_value();
        return bus.wait_listening("capture", "varn-capture-image", 60s);
    });
    waiting.get_future().wait();
    bus.listen("capture", "varn-capture-image");
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the wait did not end with the listen";
    EXPECT_TRUE(waited.get());
    // Already listening: no wait.
    EXPECT_TRUE(bus.wait_listening("capture", "varn-capture-image", 0ms));
    // A new document listens to nothing until it says so.
    bus.clear("capture");
    EXPECT_FALSE(bus.wait_listening("capture", "varn-capture-image", 0ms));
}

// The in-view watch tells each new listener of "main" anew: one that came
// after another is told apart from it, however the two overlapped.
TEST(EventBus, LatestListenerNamesTheNewestListenOfTheEvent) {
    EventBus bus;
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), 0u);
    bus.listen("zorlet", "varn-main-in-view");
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), 0u);
    const auto first = bus.listen("main", "varn-main-in-view");
    bus.listen("main", "something-else");
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), first);
    // A second listener before the first goes, then the first goes.
    const auto second = bus.listen("main", "varn-main-in-view");
    EXPECT_GT(second, first);
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), second);
    EXPECT_TRUE(bus.unlisten("main", first));
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), second);
    EXPECT_TRUE(bus.unlisten("main", second));
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), 0u);
    const auto third = bus.listen("main", "varn-main-in-view");
    EXPECT_GT(third, second);
    bus.clear("main");
    EXPECT_EQ(bus.latest_listener("main", "varn-main-in-view"), 0u);
}

}  // namespace
}  // namespace varn::framework
