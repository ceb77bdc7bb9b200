// The download rules the web view layer applies on its own: which downloads
// may drop their first transfer while the user picks a file, and the per-page
// limit on save dialogs.
#include "framework/page_guards.hpp"

#include <gtest/gtest.h>

namespace varn::framework {
namespace {

TEST(PageGuards, OnlyPlainGetDownloadsAreFetchedAgain) {
    struct Case {
        const char* url;
        const char* method;
        bool again;
    } cases[] = {
        {"https://varn.test/export?id=1", "GET", true},
        {"https://varn.test/export", "", true},  // no method named: a GET
        {"HTTP://varn.test/x", "GET", true},
        {"https://varn.test/export", "POST", false},  // its answer cannot be asked for again
        {"https://varn.test/export", "get", false},
        {"blob:https://varn.test/3f1c", "GET", false},  // holds no connection
        {"data:text/plain,x", "GET", false},
        {"file:///etc/passwd", "GET", false},
        {"", "GET", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_fetch_download_again(c.url, c.method), c.again) << c.url << " " << c.method;
}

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
