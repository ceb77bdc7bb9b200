#pragma once
// Files in real temporary folders (support/files.hpp), and the shared test
// app (its folder picker answers what the test queued, at once).
#include "support/files.hpp"
#include "support/test_app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::testing {

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

// The entries of `dir` whose names begin with `prefix`.
inline std::vector<std::filesystem::path> entries_starting_with(const std::filesystem::path& dir,
                                                                const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}
inline void make_link(const std::string& target, const std::string& link) {
    std::filesystem::create_symlink(target, link);
}

}  // namespace varn::testing
