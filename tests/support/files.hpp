#pragma once
// Scratch folders and whole-file reads, the one way every test makes and
// reads them.
#include "util/path_text.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace varn::testing {

// A fresh folder of its own under the system's temporary folder (or under
// `parent`: a benchmark's large files go where there is room), made so
// that no other run or test can have or plant the name, canonical from the
// start (expectations need no realpath), and removed with all it holds at
// the end, also where a test took away the rights to its folders.
class TempDir {
public:
    // `name` (UTF-8) starts the folder's name, to tell whose it is among
    // leftovers.
    explicit TempDir(std::string_view name = "varn-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
#ifdef _WIN32
        // Wide throughout: the system's temporary folder may lie outside the
        // ANSI code page (a user named in Chinese), where a narrow name, and
        // so mkdtemp, cannot reach. The name is random and taken only when
        // this call made the folder (create_directory makes no folder that
        // is already there).
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate =
                parent /
                util::path_from_utf8(std::string(name) + "-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) path_ = std::filesystem::canonical(candidate);
        }
        if (path_.empty()) throw std::runtime_error("cannot make a temporary folder in " + util::path_to_utf8(parent));
#else
        std::string pattern = (parent / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
        }
        path_ = std::filesystem::canonical(pattern);
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!ec) return;
        // A test that took away a folder's rights: give them back, then again.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
            }
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder, and a path inside it, as the program's UTF-8 text: what
    // its interfaces take.
    std::string str() const { return util::path_to_utf8(path_); }
    std::string operator/(std::string_view relative) const {
        return util::path_to_utf8(path_ / util::path_from_utf8(relative));
    }

private:
    std::filesystem::path path_;
};

// The whole file's bytes; empty when it cannot be read (a file or /proc
// entry that is gone).
inline std::string read_file(const std::filesystem::path& path) {
    // Through the stream's insertion, which takes a failed read (a /proc
    // entry whose process ended meanwhile: ESRCH) as the end of the file;
    // reading by iterator would throw it out of the test.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

}  // namespace varn::testing
