/*
 * CNG form of Sha256Digest: one algorithm provider handle is opened on the first construction and
 * kept for the process, and each object creates its own hash handle from it, feeds it in chunks
 * and destroys it with the object.
 */
#include "util/sha256_digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace varn::util {

// The algorithm handle is opened once and shared: CNG handles may be used
// from several threads.
struct Sha256Digest::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    // A static local is set up once, even when first calls race; a failed open leaves it null, so
    // every later construction throws too.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    if (algorithm == nullptr ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 is not available");
}

Sha256Digest::~Sha256Digest() { ::BCryptDestroyHash(state_->hash); }

void Sha256Digest::update(const void* bytes, std::size_t size) {
    auto p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // BCryptHashData takes a ULONG length, so larger input goes in 1 GiB pieces; 3 GiB, for
        // example, takes three calls.
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        ::BCryptHashData(state_->hash, const_cast<PUCHAR>(p), chunk, 0);
        p += chunk;
        size -= chunk;
    }
}

std::array<unsigned char, 32> Sha256Digest::finish() {
    std::array<unsigned char, 32> out{};
    ::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    return out;
}

}  // namespace varn::util
