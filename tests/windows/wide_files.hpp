#pragma once
// Files for the Windows tests that name things outside the ANSI code page
// ("用户数据", "资料 文件夹"), in scratch folders of support/files.hpp:
// every path stays a wide path, and paths cross into the program's UTF-8
// text only through util/path_text.
#include "support/files.hpp"
#include "util/path_text.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::testing {

// The program's text form of a path.
inline std::string utf8(const std::filesystem::path& path) { return util::path_to_utf8(path); }

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + utf8(path));
}

// The names in `dir`, as the system lists them.
inline std::vector<std::wstring> names_in(const std::filesystem::path& dir) {
    std::vector<std::wstring> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

// A program of the system's own, under a new name.
inline std::filesystem::path copy_system_program(const wchar_t* name, const std::filesystem::path& to) {
    wchar_t system[MAX_PATH];
    ::GetSystemDirectoryW(system, MAX_PATH);
    std::filesystem::copy_file(std::filesystem::path(system) / name, to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
}

}  // namespace varn::testing
