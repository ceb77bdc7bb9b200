#pragma once
#include <filesystem>

namespace varn::applications {
// A small ELF program built with the tests (see launch_probe.c).
inline const std::filesystem::path kElfProgram = VARN_LAUNCH_PROBE;
// The GTK3 window of the accessibility tests (see fixture_app.c).
inline const std::filesystem::path kFixtureApp = VARN_FIXTURE_APP;
}  // namespace varn::applications
