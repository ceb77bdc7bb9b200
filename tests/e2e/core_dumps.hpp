#pragma once
// The core dumps of the client and its web processes: allowed while they
// start, found where the kernel put them, and told as gdb backtraces when a
// web process ended under a test.
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace varn::e2e {

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

// The core dumps below `root`: files named "core" or "core.*".
std::vector<std::filesystem::path> core_files(const std::filesystem::path& root);

// The kernel's core pattern, which decides where core dumps go: a plain
// name lands in the dumping process's working folder, an absolute one in
// its folder, and "|program" goes to that program (systemd-coredump keeps
// them for coredumpctl).
std::string core_pattern();

// The core dumps of the processes `pids` that an absolute core pattern put
// in its folder (the pattern must name the pid, %p or %P, to tell them from
// other programs' dumps).
std::vector<std::filesystem::path> pattern_core_files(const std::set<pid_t>& pids);

// The backtraces of the core dumps `files` (by default those below `root`),
// each by gdb on the program that dumped it; where none was kept, that says
// so with the system's core pattern.
std::string core_backtraces(const std::filesystem::path& root, std::vector<std::filesystem::path> files = {});

// Core dumps are allowed up to the hard limit while a child is started, so
// the client and the web processes it starts keep theirs; the test process
// itself keeps its own limit.
class CoreDumpsAllowed {
public:
    CoreDumpsAllowed();
    ~CoreDumpsAllowed();
    CoreDumpsAllowed(const CoreDumpsAllowed&) = delete;
    CoreDumpsAllowed& operator=(const CoreDumpsAllowed&) = delete;

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace varn::e2e
