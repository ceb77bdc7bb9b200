#pragma once
// Data compiled into the program by the build (cmake/embed.cmake): the
// description file, and (pages.cpp) the Brotli-compressed built-in pages.
// Internal to this module.
#include <cstddef>

namespace varn::config::embedded {

extern const unsigned char kDescription[];
extern const std::size_t kDescriptionSize;

}  // namespace varn::config::embedded
