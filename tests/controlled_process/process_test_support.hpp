#pragma once
// Helpers for tests that start real processes.
#include "controlled_process/job.hpp"
#include "support/job_pids.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace varn::test {

// Prepares containment the way the program's start-up does, once per test binary.
class ContainmentEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        controlled_process::ContainmentSetup setup;
        setup.allow_move_self = true;
        controlled_process::prepare_process_containment(setup);
    }
};

inline bool cgroup_available() { return controlled_process::containment_status().cgroup; }

using varn::testing::read_file;
using varn::testing::TempDir;

// True when the process no longer runs (gone, or a zombie waiting for its reaper).
inline bool process_gone(long pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Whether the process has ended within `bound`. A call that kills a tree
// returns once every member has been sent SIGKILL (or has left its job
// group), while a member may still be on its way out and not yet a zombie:
// so a test waits for the end rather than looking once.
inline bool ends_within(long pid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_for([pid] { return process_gone(pid); }, bound);
}

// What /proc says of a process that should have ended, for a failure message.
inline std::string still_running(long pid) {
    return "process " + std::to_string(pid) +
           " still running after 10 s: " + read_file("/proc/" + std::to_string(pid) + "/stat");
}

// Waits (generously) until the file holds a line per expected pid.
inline std::vector<long> read_pids(const std::filesystem::path& p) {
    std::vector<long> pids;
    std::istringstream in(read_file(p));
    long pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

// Job groups still present under this process's jobs folder.
inline std::vector<std::string> remaining_job_groups() {
    std::vector<std::string> names;
    const auto& dir = controlled_process::containment_status().jobs_dir;
    if (dir.empty()) return names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_directory()) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace varn::test
