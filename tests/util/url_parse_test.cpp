// The strict parser on both systems (libcurl, or the Windows build's own
// reader): what decides rights must read the same everywhere.
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varn::util {
namespace {

struct ParseCase {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
    const char* origin;
};

TEST(UrlParse, PartsAndOrigin) {
    const ParseCase cases[] = {
        {"https://varn.example/app", "https", "varn.example", std::nullopt, "/app", "https://varn.example"},
        {"https://varn.example", "https", "varn.example", std::nullopt, "/", "https://varn.example"},
        // The host is what follows the last "@" of the authority.
        {"https://varn.example@evil/", "https", "evil", std::nullopt, "/", "https://evil"},
        {"https://user:pw@varn.example/x", "https", "varn.example", std::nullopt, "/x", "https://varn.example"},
        {"HTTPS://VARN.Example/App", "https", "varn.example", std::nullopt, "/App", "https://varn.example"},
        // A trailing dot names another host string; it is kept, not folded.
        {"https://varn.example./app", "https", "varn.example.", std::nullopt, "/app", "https://varn.example."},
        {"https://varn.example:443/", "https", "varn.example", std::nullopt, "/", "https://varn.example"},
        {"https://varn.example:8443/", "https", "varn.example", 8443, "/", "https://varn.example:8443"},
        {"http://varn.example:80/a", "http", "varn.example", std::nullopt, "/a", "http://varn.example"},
        {"http://varn.example:443/a", "http", "varn.example", 443, "/a", "http://varn.example:443"},
        {"https://127.0.0.1:18443/app", "https", "127.0.0.1", 18443, "/app", "https://127.0.0.1:18443"},
        {"https://[::1]:8443/p", "https", "[::1]", 8443, "/p", "https://[::1]:8443"},
        {"https://[FE80::1]/", "https", "[fe80::1]", std::nullopt, "/", "https://[fe80::1]"},
        {"https://varn.example/a/./b/../c", "https", "varn.example", std::nullopt, "/a/c", "https://varn.example"},
        {"https://host.evil/", "https", "host.evil", std::nullopt, "/", "https://host.evil"},
        // Extra slashes before the host are skipped, as browsers do.
        {"https:///app", "https", "app", std::nullopt, "/", "https://app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->origin(), c.origin);
    }
}

TEST(UrlParse, UserinfoQueryAndFragmentAreSeparated) {
    auto url = parse_url("https://a:b@varn.example:444/p/q?x=1&y=%20#frag?not-query");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->user, "a");
    EXPECT_EQ(url->password, "b");
    EXPECT_EQ(url->query, "x=1&y=%20");
    EXPECT_EQ(url->fragment, "frag?not-query");
    EXPECT_EQ(url->effective_port(), 444);
    EXPECT_EQ(url->host_and_port(), "varn.example:444");
    EXPECT_EQ(url->serialize(), "https://a:b@varn.example:444/p/q?x=1&y=%20#frag?not-query");

    auto plain = parse_url("https://varn.example/app");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->user.has_value());
    EXPECT_FALSE(plain->query.has_value());
    EXPECT_FALSE(plain->fragment.has_value());
    EXPECT_EQ(plain->effective_port(), 443);
}

TEST(UrlParse, OpaqueUrlsHaveNoHost) {
    auto mail = parse_url("mailto:someone@varn.example?subject=hi");
    ASSERT_TRUE(mail.has_value()) << mail.error();
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_FALSE(mail->has_authority);
    EXPECT_EQ(mail->host, "");
    EXPECT_EQ(mail->origin(), "");
    EXPECT_EQ(mail->serialize(), "mailto:someone@varn.example?subject=hi");

    auto blank = parse_url("about:blank");
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->path, "blank");
}

TEST(UrlParse, RefusesMalformedInput) {
    const char* bad[] = {
        "",
        "varn.example/app",        // no scheme
        "/app",                    // relative
        "https://",                // no host
        "https:varn.example/app",  // special scheme without "//"
        "https://varn.example:99999/",
        "https://varn.example:-1/",
        "https://varn .example/",
        "https://varn.example/a b",
        " https://varn.example/",
        "https://varn.example/\n",
        "https://[::1/",
        "1https://varn.example/",
        // A browser puts these on the host "evil"; they must not read as
        // varn.example here.
        "https://evil\\@varn.example/",
        "https://evil\\.varn.example/",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        auto url = parse_url(text);
        EXPECT_FALSE(url.has_value()) << url->serialize();
        if (!url) {
            EXPECT_FALSE(url.error().empty());
        }
    }
}

}  // namespace
}  // namespace varn::util
