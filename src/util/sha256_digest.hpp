#pragma once
// The system's SHA-256 behind the helpers of sha256.hpp: OpenSSL on Linux,
// Windows' own CNG provider in the Windows build.
#include <array>
#include <cstddef>
#include <memory>

namespace varn::util {

class Sha256Digest {
public:
    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    void update(const void* bytes, std::size_t size);
    std::array<unsigned char, 32> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varn::util
