#pragma once
// The process's resident memory as /proc tells it, for the memory goals.
#include <fstream>
#include <string>

namespace varn::bench {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// Resets the peak-RSS mark, so each measurement sees its own peak.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace varn::bench
