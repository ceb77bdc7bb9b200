/*
 * Tests lookup_builtin_page, which returns the served page's path and body or an error. The checks
 * cover three things: each built-in page comes back as a whole HTML document, the index
 * placeholder embeds the service origin, and requests resolve by exact name, a missing leading
 * slash or a missing ".html", or else fall back to /index.html.
 */
#include "config/configuration.hpp"
#include "config/pages.hpp"
#include "service_settings.hpp"

#include <gtest/gtest.h>

namespace varn::config {
namespace {

TEST(BuiltinPages, EachPageDecompressesWhole) {
    // The pages of ui-online/, each served under its own path.
    for (const std::string path : {"/capture.html", "/index.html"}) {
        SCOPED_TRACE(path);
        auto page = lookup_builtin_page(path);
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ(page->path, path);
        EXPECT_TRUE(page->body.starts_with("<!doctype html>"));
        // The closing tag, possibly followed by the file's final newline.
        auto end = page->body.rfind("</html>");
        ASSERT_NE(end, std::string::npos);
        // A body ending in "</html>" leaves 7 characters from the tag and one ending in
        // "</html>\n" leaves 8, the limit; anything more after the tag fails.
        EXPECT_LE(page->body.size() - end, std::string_view("</html>\n").size());
    }
}

TEST(BuiltinPages, PlaceholderNamesTheServiceOrigin) {
    auto page = lookup_builtin_page("/index.html");
    ASSERT_TRUE(page.has_value()) << page.error();
    // The whole body is compared with the build's origin text, and the next check uses the runtime
    // service_origin(), so the two must agree.
    EXPECT_EQ(page->body, std::string("<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>VARN</title>"
                                      "<p>VARN 工作台由 ") +
                              VARN_SERVICE_ORIGIN_TEXT + "/app 联网加载。</p></html>");
    EXPECT_NE(page->body.find(std::string(service_origin()) + "/app"), std::string::npos);
}

TEST(BuiltinPages, LookupOrder) {
    // Matching is case-sensitive and never normalises the path: an upper-case name, "..", or an
    // extra segment falls back to the placeholder instead of failing, so every lookup here
    // succeeds.
    const std::pair<const char*, const char*> cases[] = {
        {"/capture.html", "/capture.html"},
        {"capture.html", "/capture.html"},
        {"/capture", "/capture.html"},  // through ".html"
        {"capture", "/capture.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"", "/index.html"},  // the root asks for index.html
        {"/", "/index.html"},
        {"/a/b", "/index.html"},  // unknown paths get the placeholder
        {"/capture.html/x", "/index.html"},
        {"/CAPTURE.html", "/index.html"},
        {"/../capture.html", "/index.html"},
    };
    for (const auto& [request, served] : cases) {
        SCOPED_TRACE(request);
        auto page = lookup_builtin_page(request);
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ(page->path, served);
    }
    auto capture = lookup_builtin_page("/capture");
    ASSERT_TRUE(capture.has_value());
    // The capture page's own title shows that "/capture" was given the capture body, not just the
    // capture path.
    EXPECT_NE(capture->body.find("<title>VARN 截图</title>"), std::string::npos);
}

}  // namespace
}  // namespace varn::config
