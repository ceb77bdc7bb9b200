/*
 * Serves the compiled-in pages by request path. A lookup normalises the path and tries the exact
 * entry, then ".html", then "/index.html", then falls back to the placeholder index page. It
 * decompresses the chosen entry with Brotli into a buffer of the recorded plain length and puts
 * the service origin in place of every placeholder. Each call decompresses afresh; nothing is
 * cached.
 */
#include "config/pages.hpp"

#include "config/embedded.hpp"
#include "config/service_origin.hpp"

#include <brotli/decode.h>

#include <iterator>

namespace varn::config {

namespace embedded {

// The pages as the build compressed them, and each page's own length.
extern const unsigned char kIndexPage[], kCapturePage[];
extern const std::size_t kIndexPageSize, kCapturePageSize, kIndexPagePlainSize, kCapturePagePlainSize;

// `size` is the compressed length that the decoder reads; `plain_size` sizes the output buffer
// exactly.
struct Page {
    const char* path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
    std::size_t plain_size;  // length of the page text
};

const Page kPages[] = {
    {"/index.html", kIndexPage, kIndexPageSize, kIndexPagePlainSize},
    {"/capture.html", kCapturePage, kCapturePageSize, kCapturePagePlainSize},
};
constexpr std::size_t kPageCount = std::size(kPages);

}  // namespace embedded

namespace {

const embedded::Page* find_page(std::string_view path) {
    for (std::size_t i = 0; i < embedded::kPageCount; ++i) {
        if (path == embedded::kPages[i].path) return &embedded::kPages[i];
    }
    return nullptr;
}

Result<std::string> decompress(const embedded::Page& page) {
    // The buffer holds exactly the recorded length. Output that is longer makes the decoder fail,
    // and output that is shorter fails the size check, so the recorded length must match exactly.
    std::string out(page.plain_size, '\0');
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(page.size, page.data, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != page.plain_size) {
        return std::unexpected("built-in page " + std::string(page.path) + " is corrupt");
    }
    return out;
}

}  // namespace

Result<BuiltinPage> lookup_builtin_page(std::string_view path) {
    // Tracing "capture": "/capture" misses and "/capture.html" matches. "docs" tries "/docs",
    // "/docs.html" and "/docs/index.html", then falls back to "/index.html".
    const std::string_view name = path.empty() ? std::string_view("index.html") : path;
    std::string p(name.starts_with('/') ? "" : "/");
    p += name;
    const embedded::Page* page = find_page(p);
    if (!page) page = find_page(p + ".html");
    if (!page) page = find_page(p + "/index.html");
    if (!page) page = find_page("/index.html");
    if (!page) return std::unexpected(std::string("built-in page table has no placeholder page"));
    auto body = decompress(*page);
    if (!body) return std::unexpected(body.error());
    // The placeholder names the service origin, which a test build learns
    // only at start.
    static constexpr std::string_view placeholder = "@VARN_SERVICE_ORIGIN@";
    // Each search resumes at the replacement's position, so every occurrence in the body is
    // replaced.
    for (auto at = body->find(placeholder); at != std::string::npos; at = body->find(placeholder, at))
        body->replace(at, placeholder.size(), service_origin());
    // The path names the entry that answered, so an unknown path reports "/index.html".
    return BuiltinPage{page->path, std::move(*body)};
}

}  // namespace varn::config
