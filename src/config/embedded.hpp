#pragma once
// Data compiled into the program by the build: the description file and the
// Brotli-compressed built-in pages. Internal to this module.
#include <cstddef>

namespace varn::config::embedded {

struct Page {
    const char* path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
    std::size_t plain_size;  // length of the page text
};

extern const unsigned char kDescription[];
extern const std::size_t kDescriptionSize;
extern const Page kPages[];
extern const std::size_t kPageCount;

}  // namespace varn::config::embedded
