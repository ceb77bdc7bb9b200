// The guarded file operations against plain system calls on the same files,
// in the same run: reading a 5 MiB text file, and listing a folder of 10,000
// entries (the plain side does readdir + lstat and the same sort). The guard,
// the descriptor-relative opens and the checks should cost at most 1.3x.
#include "core/app_state.hpp"
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/texts.hpp"
#include "support/files.hpp"
#include "util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fa = varn::folder_access;

// Best of `runs`, the two sides interleaved so drift hits both alike.
template <typename A, typename B>
std::pair<double, double> best_pair(int runs, A&& a, B&& b) {
    double best_a = 1e9, best_b = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        a();
        best_a = std::min(best_a, std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        b();
        best_b = std::min(best_b, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return {best_a, best_b};
}

std::string plain_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string out;
    out.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* buf, std::size_t offered) {
        const std::size_t n = std::min(offered, static_cast<std::size_t>(st.st_size));
        std::size_t total = 0;
        while (total < n) {
            const ssize_t got = ::read(fd, buf + total, n - total);
            if (got <= 0) break;
            total += static_cast<std::size_t>(got);
        }
        return total;
    });
    ::close(fd);
    return out;
}

std::vector<fa::DirectoryEntry> plain_list(const std::string& folder) {
    std::vector<fa::DirectoryEntry> entries;
    DIR* d = ::opendir(folder.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool dir = S_ISDIR(st.st_mode);
        entries.push_back({name, folder + "/" + name, dir, dir ? 0 : static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    fa::sort_entries(entries);
    return entries;
}

}  // namespace

int main() {
    const varn::testing::TempDir scratch("varn-files-bench");
    const std::string root = scratch.str();
    varn::AppState state;
    (*fa::granted_folders(state).lock())->push_back(root);

    // Just under 5 MiB of text, mostly ASCII with some Chinese, as a document would be.
    std::string text;
    const std::string line = "第 N 行：the quick brown fox jumps over the lazy dog, 0123456789.\n";
    while (text.size() + line.size() <= fa::kReadLimitBytes) text += line;
    const std::string file = root + "/document.txt";
    std::ofstream(file, std::ios::binary) << text;

    const std::string folder = root + "/many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 10'000; ++i) {
        const std::string name = (i % 10 == 0 ? "Dir-" : "File-") + std::to_string((i * 7919) % 10'000);
        if (i % 10 == 0) {
            std::filesystem::create_directory(folder + "/" + name);
        } else {
            std::ofstream(folder + "/" + name + ".txt") << name;
        }
    }

    std::size_t sink = 0;
    const auto [guarded_read, plain_read_s] = best_pair(
        30,
        [&] {
            auto r = fa::read_text_file(file, state);
            sink += r ? r->size() : 0;
        },
        [&] { sink += plain_read(file).size(); });
    const auto [guarded_read2, checked_read_s] = best_pair(
        30,
        [&] {
            auto r = fa::read_text_file(file, state);
            sink += r ? r->size() : 0;
        },
        [&] {
            const std::string t = plain_read(file);
            sink += varn::util::is_valid_utf8(t) ? t.size() : 0;
        });
    const auto [guarded_list, plain_list_s] = best_pair(
        15,
        [&] {
            auto r = fa::list_directory(folder, state);
            sink += r ? r->size() : 0;
        },
        [&] { sink += plain_list(folder).size(); });

    // A text reader must check the UTF-8 either way; the first line shows
    // what that check costs, the second what the guard adds on top.
    std::printf("read %zu bytes: guarded %.3f ms, plain open+read (no text check) %.3f ms, ratio %.2fx\n", text.size(),
                guarded_read * 1e3, plain_read_s * 1e3, guarded_read / plain_read_s);
    std::printf(
        "read %zu bytes: guarded %.3f ms, plain open+read+same UTF-8 check %.3f ms, ratio %.2fx (goal <= 1.3x)\n",
        text.size(), guarded_read2 * 1e3, checked_read_s * 1e3, guarded_read2 / checked_read_s);
    std::printf("list 10000 entries: guarded %.3f ms, readdir+lstat+sort %.3f ms, ratio %.2fx (goal <= 1.3x)\n",
                guarded_list * 1e3, plain_list_s * 1e3, guarded_list / plain_list_s);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
