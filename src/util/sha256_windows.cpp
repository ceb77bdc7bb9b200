#include "util/sha256.hpp"

#include "util/os_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <io.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace varn::util {
namespace {

// SHA-256 through Windows' own CNG provider; the algorithm handle is opened
// once and shared (CNG handles are safe to use from several threads).
class Digest {
public:
    Digest() {
        static const BCRYPT_ALG_HANDLE algorithm = [] {
            BCRYPT_ALG_HANDLE h = nullptr;
            if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
            return h;
        }();
        if (algorithm == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash_, nullptr, 0, nullptr, 0, 0)))
            throw std::runtime_error("SHA-256 is not available");
    }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() { ::BCryptDestroyHash(hash_); }

    void update(const void* p, std::size_t n) {
        auto bytes = static_cast<const unsigned char*>(p);
        while (n > 0) {
            const ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
            ::BCryptHashData(hash_, const_cast<PUCHAR>(bytes), chunk, 0);
            bytes += chunk;
            n -= chunk;
        }
    }
    std::string hex() {
        unsigned char md[32];
        ::BCryptFinishHash(hash_, md, sizeof md, 0);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(64);
        for (unsigned char c : md) {
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        return out;
    }

private:
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Digest d;
    d.update(bytes.data(), bytes.size());
    return d.hex();
}

std::expected<std::string, std::string> sha256_fd_hex(int fd) {
    Digest d;
    std::vector<char> buf(65536);
    for (;;) {
        const int n = ::_read(fd, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) break;
        d.update(buf.data(), static_cast<std::size_t>(n));
    }
    return d.hex();
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
    Fd fd(open_for_reading(path));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    return sha256_fd_hex(fd.get());
}

}  // namespace varn::util
