#pragma once
// The process's resident memory as /proc tells it, for the memory goals.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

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

// The memory of a group of processes (a program with its helper processes):
// each resident page counted once however many of them map it. Unlike the
// sum of their proportional shares, it does not change with what other
// programs on the machine happen to map the same libraries. Reading page
// frame numbers takes CAP_SYS_ADMIN; without it `unique_kib` is -1.
struct GroupMemory {
    long unique_kib = -1;
    long pss_kib = 0;  // the sum of the proportional shares, for comparison
};

inline GroupMemory group_memory(const std::vector<int>& pids) {
    GroupMemory out;
    const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    std::unordered_set<std::uint64_t> frames;
    bool frames_seen = true;
    for (int pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::ifstream smaps(proc + "/smaps");
        const int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        std::uint64_t start = 0, end = 0;
        std::vector<std::uint64_t> entries;
        for (std::string line; std::getline(smaps, line);) {
            unsigned long long a = 0, b = 0;
            if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
                start = a;
                end = b;
                continue;
            }
            if (line.rfind("Pss:", 0) == 0) out.pss_kib += std::atol(line.c_str() + 4);
            if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0 || pagemap < 0) continue;
            const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
            for (std::uint64_t at = start; at < end;) {
                const std::uint64_t count = std::min<std::uint64_t>((end - at) / page, 65536);
                entries.resize(count);
                const ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at / page * 8));
                if (got <= 0) break;
                for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
                    const std::uint64_t e = entries[i];
                    if (!(e >> 63 & 1)) continue;  // not present (swapped pages are not resident)
                    const std::uint64_t frame = e & ((std::uint64_t{1} << 55) - 1);
                    if (frame == 0) frames_seen = false;
                    frames.insert(frame);
                }
                at += count * page;
            }
        }
        if (pagemap >= 0) close(pagemap);
    }
    if (frames_seen) out.unique_kib = static_cast<long>(frames.size()) * page_kib;
    return out;
}

}  // namespace varn::bench
