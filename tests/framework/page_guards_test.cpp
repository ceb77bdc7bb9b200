// The download rules the web view layer applies on its own: the per-page
// limit on save dialogs.
#include "framework/page_guards.hpp"

#include <gtest/gtest.h>

namespace varn::framework {
namespace {

TEST(PageGuards, RateLimitAdmitsAtMostTheLimitInAnySpan) {
    using namespace std::chrono_literals;
    const RateLimit::Clock::time_point t0{};
    RateLimit limit(3, 60s);
    EXPECT_TRUE(limit.admit(t0));
    EXPECT_TRUE(limit.admit(t0 + 10s));
    EXPECT_TRUE(limit.admit(t0 + 20s));
    // Refusals do not count, however many.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limit.admit(t0 + 30s)) << i;
    EXPECT_FALSE(limit.admit(t0 + 59s + 999ms));
    // The first leaves the span at exactly 60 s; the next two a little later.
    EXPECT_TRUE(limit.admit(t0 + 60s));
    EXPECT_FALSE(limit.admit(t0 + 69s));
    EXPECT_TRUE(limit.admit(t0 + 70s));
    EXPECT_TRUE(limit.admit(t0 + 80s));
    EXPECT_FALSE(limit.admit(t0 + 80s));
}

}  // namespace
}  // namespace varn::framework
