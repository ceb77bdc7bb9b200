#pragma once
// A small tmpfs that a test mounts to make a disk full or read-only for
// real. Mounting needs root (tests run as root, as CI does); when it cannot
// be mounted, skip_reason() says why and the test skips with it.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varn::testing {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) : options_("size=" + std::to_string(bytes) + ",mode=0755") {
        std::string pattern = (std::filesystem::temp_directory_path() / "varn-small-disk-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            skip_reason_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = pattern;
        if (::getuid() != 0) {
            skip_reason_ = "mounting a tmpfs for a full or read-only disk needs root";
        } else if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options_.c_str()) != 0) {
            skip_reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& path() const { return path_; }

    // Takes every free block, so that the next write of even one byte to a
    // new block fails with ENOSPC (new names still fit: inodes are apart).
    void fill() {
        std::ofstream filler(path_ / ".filler", std::ios::binary | std::ios::app);
        const std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    void set_read_only(bool on) {
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        ::mount(nullptr, path_.c_str(), nullptr, flags, options_.c_str());
    }

private:
    std::filesystem::path path_;
    std::string options_;
    std::string skip_reason_;
    bool mounted_ = false;
};

}  // namespace varn::testing
