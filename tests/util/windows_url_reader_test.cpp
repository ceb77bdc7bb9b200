// The Windows build's strict URL reader takes only the plain forms; what it
// cannot read as libcurl would, it refuses, since these URLs decide rights.
#include "util/url.hpp"

#include <gtest/gtest.h>

namespace varn::util {
namespace {

TEST(WindowsUrlReader, RefusesWhatItCannotReadLikeLibcurl) {
    const char* refused[] = {
        "https://varn%2Eexample/",  // an escape in the host
        "https://b\xc3\xbc"
        "cher.example/",              // non-ASCII
        "https://[fe80::1%25eth0]/",  // an IPv6 zone
        "https://[fe80::g]/",
        "https://[::1]x/",
        "https://varn.example:/",  // an empty port
        "https://varn.example:8a/",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        auto url = parse_url(text);
        EXPECT_FALSE(url.has_value()) << url->serialize();
    }
}

TEST(WindowsUrlReader, UserinfoEndsAtTheLastAt) {
    auto url = parse_url("https://a@b:c@varn.example:8443/p?q#f");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->user, "a@b");
    EXPECT_EQ(url->password, "c");
    EXPECT_EQ(url->origin(), "https://varn.example:8443");
}

}  // namespace
}  // namespace varn::util
