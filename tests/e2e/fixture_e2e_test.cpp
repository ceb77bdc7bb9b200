// What the end-to-end fixture makes of a page that goes away under a test:
// a web process that ends fails the waiting step at once, with the client's
// standard error and the core dump section, and a page that loads anew while
// a snippet runs fails that step saying so, instead of waiting out the step
// time for a report that cannot come.
#include "e2e/client_fixture.hpp"

#include <gtest/gtest-spi.h>

namespace {

using namespace varn::e2e;

class FixtureE2E : public ClientFixture {
protected:
    FixtureE2E() : ClientFixture("fixture", 60s) {}

    // The client says when each window's page has loaded, the built-in
    // overlay's included.
    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        env["VARN_DEBUG_WEB"] = "1";
        return env;
    }

    // The failures `step` records, caught instead of failing this test.
    std::string failures_of(const std::function<void()>& step) {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter catcher(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            step();
        }
        std::string out;
        for (int i = 0; i < results.size(); ++i) out += std::string(results.GetTestPartResult(i).message()) + "\n";
        return out;
    }
};

TEST_F(FixtureE2E, AWebProcessThatEndsFailsTheStepWithTheClientsWords) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    wait_loaded("zorlet");
    // WebKit takes a web process that ends before it has told its id for a
    // fault of its own and ends the program, so every web process must be up
    // before any is killed: the pages of both windows share one, up once
    // they have loaded, and the overlay's starts only when it is shown.
    std::set<pid_t> web;
    ASSERT_TRUE(wait_until(
        [&] {
            web = web_processes_of(client.pid);
            return !web.empty();
        },
        step_timeout))
        << "the client has no web process";
    // Killed outright, so no core dump lands anywhere.
    for (pid_t pid : web) kill(pid, SIGKILL);
    const std::string failed = failures_of([&] { eval("main", "await new Promise(() => {});"); });
    // The section on core dumps is there, whether or not one was kept.
    for (const std::string& said :
         {std::string("a web process ended under the test and its page reloaded"),
          std::string("client: ") + kWebProcessEnded, std::string("--- client.err:"), std::string("core")})
        EXPECT_NE(failed.find(said), std::string::npos) << said << "\n--- in:\n" << failed;
    EXPECT_EQ(failed.find("none within"), std::string::npos) << "the step waited out its time:\n" << failed;
    // Said in full once; later steps only refer to it.
    const std::string again = failures_of([&] { eval("main", "return 1;"); });
    EXPECT_NE(again.find("(told above)"), std::string::npos) << again;
    web_process_ends_on_purpose = true;
}

TEST_F(FixtureE2E, APageThatLoadsAnewUnderASnippetFailsThatStep) {
    client = start_client();
    ASSERT_GT(client.pid, 0);
    wait_loaded("main");
    const std::string failed = failures_of([&] { eval("main", "location.reload(); await new Promise(() => {});"); });
    EXPECT_NE(failed.find("the page main loaded anew while it ran the snippet"), std::string::npos) << failed;
    // The new document goes on with the next snippet.
    wait_loaded("main", 1);
    EXPECT_EQ(value_of("main", "return 2;"), Value(2));
    // A step that reloads on purpose waits for the new load and goes on.
    ASSERT_NO_FATAL_FAILURE(run_then_reload("main", "location.reload();"));
    EXPECT_EQ(value_of("main", "return 3;"), Value(3));
    EXPECT_EQ(loads_of("main"), 3u);
}

}  // namespace
