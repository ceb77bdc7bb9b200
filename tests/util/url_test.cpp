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

TEST(UrlResolve, Rfc3986Examples) {
    // RFC 3986 section 5.4, on an https base.
    const char* base = "https://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        {"g", "https://a/b/c/g"},
        {"./g", "https://a/b/c/g"},
        {"g/", "https://a/b/c/g/"},
        {"/g", "https://a/g"},
        {"//g", "https://g/"},
        {"?y", "https://a/b/c/d;p?y"},
        {"g?y", "https://a/b/c/g?y"},
        {"#s", "https://a/b/c/d;p?q#s"},
        {"g#s", "https://a/b/c/g#s"},
        {"g?y#s", "https://a/b/c/g?y#s"},
        {";x", "https://a/b/c/;x"},
        {"", "https://a/b/c/d;p?q"},
        {".", "https://a/b/c/"},
        {"./", "https://a/b/c/"},
        {"..", "https://a/b/"},
        {"../", "https://a/b/"},
        {"../g", "https://a/b/g"},
        {"../..", "https://a/"},
        {"../../g", "https://a/g"},
        {"../../../g", "https://a/g"},
        {"/./g", "https://a/g"},
        {"/../g", "https://a/g"},
        {"g.", "https://a/b/c/g."},
        {"..g", "https://a/b/c/..g"},
        {"./g/.", "https://a/b/c/g/"},
        {"g/./h", "https://a/b/c/g/h"},
        {"g/../h", "https://a/b/c/h"},
        {"http://other:8080/x", "http://other:8080/x"},
        {"HTTPS://A:443/Z", "https://a/Z"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        auto url = resolve_url(base, reference);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->serialize(), expected);
    }
}

TEST(UrlResolve, ErrorsAndOpaqueBases) {
    EXPECT_FALSE(resolve_url("not a url", "g").has_value());
    EXPECT_FALSE(resolve_url("https://a/b", "g h").has_value());
    EXPECT_FALSE(resolve_url("mailto:x@y", "g").has_value());
    auto fragment = resolve_url("about:blank", "#top");
    ASSERT_TRUE(fragment.has_value());
    EXPECT_EQ(fragment->serialize(), "about:blank#top");
    // A reference that names another host leaves the base's host.
    auto elsewhere = resolve_url("https://varn.example/app", "//varn.example@evil/x");
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->host, "evil");
}

TEST(UrlQuery, EncodeDecodeAndLookup) {
    EXPECT_EQ(encode_query_component("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(encode_query_component("a b&c=d/e?f#g+h%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
    EXPECT_EQ(encode_query_component("登录"), "%E7%99%BB%E5%BD%95");
    EXPECT_EQ(decode_percent("%E7%99%BB%E5%BD%95"), "登录");
    EXPECT_EQ(decode_percent("a+b%2"), "a+b%2");
    EXPECT_EQ(decode_percent("a+b%zz", true), "a b%zz");

    std::string value = "x&y=1 2";
    auto url = parse_url("https://varn.example/p?first=1&code=" + encode_query_component(value) + "&flag");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(query_parameter(*url, "code"), value);
    EXPECT_EQ(query_parameter(*url, "first"), "1");
    EXPECT_EQ(query_parameter(*url, "flag"), "");
    EXPECT_EQ(query_parameter(*url, "missing"), std::nullopt);
}

}  // namespace
}  // namespace varn::util
