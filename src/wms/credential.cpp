/*
 * Names an account's entry by hashing its id under a fixed prefix, then reads, writes or deletes
 * the secret under that name, asking the store on every call.
 */
#include "wms/credential.hpp"

#include "util/sha256.hpp"
#include "util/text.hpp"
#include "wms/texts.hpp"

namespace varn::wms {

Result<std::string> wms_credential_target(const std::string& account) {
    // Checked before hashing, so every mode refuses an empty or over-long account id in the same
    // way.
    if (account.empty() || account.size() > kAccountIdMaxBytes) return std::unexpected(std::string(kSignInFirst));
    return std::string(kCredentialPrefix) + util::sha256_hex(account);
}

Result<std::string> wms_credential(CredentialStore& store, const std::string& account,
                                   const std::optional<std::string>& secret, bool remove) {
    auto target = wms_credential_target(account);
    if (!target) return std::unexpected(target.error());

    // Removal takes precedence: a secret passed along with remove true is ignored.
    if (remove) {
        auto removed = store.remove(*target);
        if (!removed && removed.error().kind != StoreFailure::Kind::not_found)
            return std::unexpected(std::string(kCannotDelete) + removed.error().detail);
        return std::string();
    }

    if (secret) {
        if (secret->empty() || secret->size() > kSecretMaxBytes)
            return std::unexpected(std::string(kCredentialInvalid));
        if (!store.write(*target, *secret)) return std::unexpected(std::string(kCannotSave));
        return std::string();
    }

    auto stored = store.read(*target);
    // Any read failure, whether there is no entry or the store is unavailable, is reported as not
    // paired.
    if (!stored) return std::unexpected(std::string(kNotPaired));
    if (!util::is_valid_utf8(*stored)) return std::unexpected(std::string(kCredentialCorrupt));
    return std::move(*stored);
}

}  // namespace varn::wms
