#include "util/url.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace varn::util {
namespace {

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

TEST(UrlQuery, DecodeKeepsMalformedEscapes) {
    EXPECT_EQ(decode_percent("%E7%99%BB%E5%BD%95"), "登录");
    EXPECT_EQ(decode_percent("a+b%2"), "a+b%2");
    EXPECT_EQ(decode_percent("a+b%zz", true), "a b%zz");
    // What the form encoding wrote reads back whole.
    for (std::string value : {"x&y=1 2", "登录", "a+b%2F"})
        EXPECT_EQ(decode_percent(form_urlencode(value), true), value) << value;
}

TEST(UrlQuery, FormEncodingKeepsOnlyTheSafeBytes) {
    EXPECT_EQ(form_urlencode("a b&c=d"), "a+b%26c%3Dd");
    EXPECT_EQ(form_urlencode("*-._~/\xe4\xb8\xad"), "*-._%7E%2F%E4%B8%AD");
}

struct BrowserCase {
    const char* text;
    const char* want;  // the serialised URL, or the error text
    bool ok;
};

void expect_cases(const BrowserCase* begin, const BrowserCase* end,
                  const std::function<std::expected<Url, std::string>(const char*)>& parse) {
    for (const BrowserCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->text);
        auto url = parse(c->text);
        if (c->ok) {
            ASSERT_TRUE(url.has_value()) << url.error();
            EXPECT_EQ(url->serialize(), c->want);
        } else {
            ASSERT_FALSE(url.has_value()) << url->serialize();
            EXPECT_EQ(url.error(), c->want);
        }
    }
}

TEST(UrlBrowser, ParsesAsABrowserWould) {
    const BrowserCase cases[] = {
        {" \x01https://Varn.Example/a b?q=1 2#x y\n", "https://varn.example/a%20b?q=1%202#x%20y", true},
        {"https://varn.example/\xe4\xb8\xad?q=\"<'>#`", "https://varn.example/%E4%B8%AD?q=%22%3C%27%3E#%60", true},
        {"https://varn.example/a%20b{}", "https://varn.example/a%20b%7B%7D", true},
        {"https://va\trn.exam\nple/x", "https://varn.example/x", true},
        {"https://varn.example\\x\\y?z\\", "https://varn.example/x/y?z\\", true},
        {"https:varn.example/app", "https://varn.example/app", true},
        {"HTTPS://VARN.EXAMPLE:443/x", "https://varn.example/x", true},
        {"http://varn.example:80/x", "http://varn.example/x", true},
        {"https://varn.example:8443", "https://varn.example:8443/", true},
        {"https://u:@varn.example/", "https://u@varn.example/", true},
        {"https://u:p@varn.example/", "https://u:p@varn.example/", true},
        {"https://[FE80::1]:8443/", "https://[fe80::1]:8443/", true},
        {"https://127.0.0.1:18443/app", "https://127.0.0.1:18443/app", true},
        {"", "relative URL without a base", false},
        {"a/b", "relative URL without a base", false},
        {"mailto:someone@varn.example", "relative URL without a base", false},
        {"file:/x", "relative URL without a base", false},
        {"https://", "empty host", false},
        {"https://varn.example:99999/", "invalid port number", false},
        {"https://varn.example:x/", "invalid port number", false},
        {"https://[::1/", "invalid IPv6 address", false},
        {"https://va rn.example/", "invalid domain character", false},
    };
    expect_cases(std::begin(cases), std::end(cases), [](const char* t) { return parse_browser_url(t); });
    auto v6 = parse_browser_url("https://[::1]:8443/");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->bare_host(), "::1");
    EXPECT_EQ(v6->origin(), "https://[::1]:8443");
}

TEST(UrlBrowser, ResolvesReferencesAsABrowserWould) {
    const BrowserCase cases[] = {
        {"c d", "https://varn.example/a/c%20d", true},
        {"/x?q=1 2#f", "https://varn.example/x?q=1%202#f", true},
        {"../../../x", "https://varn.example/x", true},
        {"?y", "https://varn.example/a/b?y", true},
        {"\\\\evil.example\\x", "https://evil.example/x", true},
        {"//evil.example/x", "https://evil.example/x", true},
        {"HTTP://Other:8080/x", "http://other:8080/x", true},
        {" /x\n", "https://varn.example/x", true},
        {"//varn.example:99999/", "invalid port number", false},
        {"https://[::1/", "invalid IPv6 address", false},
    };
    expect_cases(std::begin(cases), std::end(cases),
                 [](const char* t) { return resolve_browser_url("https://varn.example/a/b", t); });
}

TEST(UrlBrowser, PasswordsStayOutOfShownTexts) {
    EXPECT_EQ(without_password("https://u:secret@varn.example/x"), "https://u@varn.example/x");
    EXPECT_EQ(without_password("https://:secret@varn.example/x"), "https://varn.example/x");
    EXPECT_EQ(without_password("https://u@VARN.example/x"), "https://u@VARN.example/x");
    EXPECT_EQ(without_password("not a url"), "not a url");
}

TEST(UrlBrowser, NormalisingLeavesSchemeAndAuthorityToTheStrictParser) {
    EXPECT_EQ(browser_normalise(" http://example.com/a b?q=1 2#x y\n"), "http://example.com/a%20b?q=1%202#x%20y");
    EXPECT_EQ(browser_normalise("https://evil\\@varn.example/ a"), "https://evil\\@varn.example/%20a");
    EXPECT_EQ(browser_normalise("\texample.com "), "example.com");
    EXPECT_FALSE(parse_url(browser_normalise("https://evil\\@varn.example/")).has_value());
    EXPECT_FALSE(parse_url(browser_normalise("http://exa mple.com/")).has_value());
}

TEST(UrlBrowser, NeitherRuleSetReadsATrickAsTheServiceHost) {
    // What the access table, the navigation filter and the cloud bridge rely
    // on: none of these is the host "varn.example" on port 443 over https.
    const char* tricks[] = {
        "https://varn.example@evil.example/",
        "https://varn.example:pw@evil.example/",
        "https://evil.example\\@varn.example/",
        "https://evil.example\\.varn.example/",
        "https://varn.example.evil/",
        "https://sub.varn.example/",
        "https://varn.example./",
        "https://varn.example:444/",
        "http://varn.example/",
        "wss://varn.example/",
        "https://evil.example/\\@varn.example",
        "https://evil.example#@varn.example/",
        "https://evil.example?@varn.example/",
    };
    for (const char* text : tricks) {
        SCOPED_TRACE(text);
        for (auto url : {parse_url(text), parse_browser_url(text)}) {
            if (url) {
                EXPECT_NE(url->origin(), "https://varn.example");
            }
        }
    }
    auto strict = parse_url("https://evil.example\\@varn.example/");
    EXPECT_FALSE(strict.has_value());
    auto browser = parse_browser_url("https://evil.example\\@varn.example/");
    ASSERT_TRUE(browser.has_value());
    EXPECT_EQ(browser->host, "evil.example");
}

}  // namespace
}  // namespace varn::util
