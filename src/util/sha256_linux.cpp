/*
 * OpenSSL form of Sha256Digest: the state owns an EVP context freed by EVP_MD_CTX_free, set up for
 * SHA-256 in the constructor, fed by update and finalised into 32 bytes by finish.
 */
#include "util/sha256_digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace varn::util {

struct Sha256Digest::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    // A context that could not be allocated or set up throws here.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(const void* bytes, std::size_t size) { EVP_DigestUpdate(state_->ctx.get(), bytes, size); }

std::array<unsigned char, 32> Sha256Digest::finish() {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
    return out;
}

}  // namespace varn::util
