#pragma once
// The built-in pages: the placeholder page and the capture overlay page,
// compiled into the program Brotli-compressed and decompressed on request.
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace varn::config {

struct BuiltinPage {
    std::string path;  // the table entry that answered: "/capture.html"
    std::string body;  // the page's UTF-8 text
};

// The page for a request path of the application's own origin: the entry for
// the path, else the path + ".html", else the path + "/index.html", else the
// placeholder "/index.html". A leading "/" is optional; "" asks for
// "index.html". Fails only when compiled-in data is corrupt.
Result<BuiltinPage> lookup_builtin_page(std::string_view path);

}  // namespace varn::config
