#pragma once
// The program's start: the shared HTTP client and the managed state, the
// application description (built on its own thread with an 8 MiB stack), the
// window system, the "capture" window, then setup (the data directory, the
// single instance, the start-up state, the "main" and "zorlet" windows with
// their injected script and navigation filter, the shortcuts) and the main
// loop.
#include <cstddef>
#include <string_view>

namespace varn {

inline constexpr std::string_view kWorkspaceWindowMissing = "Workspace window configuration missing";
inline constexpr std::string_view kSetupFailedPrefix = "Failed to setup app: ";
inline constexpr std::string_view kHttpClientFailed = "failed to build VOZE Rizuzav HTTP client";
inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kRunFailed = "error while running VOZE Rizuzav";
inline constexpr std::size_t kDescriptionThreadStack = 8388608;
inline constexpr int kStartupFailedExitCode = 101;

// Runs the program; answers the process's exit code.
int run();

}  // namespace varn
