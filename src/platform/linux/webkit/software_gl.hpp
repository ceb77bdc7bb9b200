#pragma once
// Whether OpenGL on this machine is drawn by Mesa's software rasterizer.
//
// Mesa draws in software where it has no GPU render node it may open (a
// virtual machine, a remote or virtual display) or where it is told to
// (LIBGL_ALWAYS_SOFTWARE). WebKit's compositing and GL painting then run on
// that rasterizer: they cost more processor time than painting the page
// straight into its backing store, and a WebKit painting thread has ended
// the web process with a segmentation fault inside Mesa's swrast_dri.so,
// which, since all windows share one web process, blanks every window.
#include <filesystem>

namespace varn::platform {

// `dri` is the folder of the device nodes, `always_software` the value of
// LIBGL_ALWAYS_SOFTWARE (nullptr when unset).
bool gl_draws_in_software(const std::filesystem::path& dri, const char* always_software);
// For this process: /dev/dri and its environment.
bool gl_draws_in_software();

}  // namespace varn::platform
