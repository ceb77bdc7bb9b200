/*
 * Backs the credential store interface with generic credentials in Windows Credential Manager,
 * with each name converted to a wide target name. read copies the blob and wipes the system buffer
 * before freeing it, and write wipes its own copy of the secret after the call. Every Win32
 * failure maps to not_found for ERROR_NOT_FOUND and to unavailable otherwise.
 */
#include "platform/windows/credentials/credential_manager_store.hpp"

#include "util/wide_text.hpp"

#include <windows.h>
#include <wincred.h>

#include <string>

namespace varn::platform::credentials {

namespace {

// Separating not_found lets callers tell a missing entry from a failing store; other codes carry
// the system's error text.
wms::StoreFailure failure(DWORD error) {
    if (error == ERROR_NOT_FOUND) return {wms::StoreFailure::Kind::not_found, "no such entry"};
    return {wms::StoreFailure::Kind::unavailable, util::windows_error_text(error)};
}

class CredentialManagerStore final : public wms::CredentialStore {
public:
    wms::StoreResult<std::string> read(const std::string& name) override {
        const std::wstring target = util::to_wide(name);
        PCREDENTIALW credential = nullptr;
        if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
            return std::unexpected(failure(::GetLastError()));
        // Copied with its byte size, so embedded zero bytes survive, and the system buffer is
        // wiped before CredFree.
        std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
        ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        ::CredFree(credential);
        return secret;
    }

    // Replaces an entry of the same target whole, or leaves it as it was.
    wms::StoreResult<void> write(const std::string& name, const std::string& secret) override {
        std::wstring target = util::to_wide(name);
        // A mutable copy is needed because CredentialBlob takes a non-const pointer; it is wiped
        // after the call.
        std::string blob = secret;
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        // Keeps the credential across later logon sessions on this computer.
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        const BOOL ok = ::CredWriteW(&credential, 0);
        // The error code is captured before any other call runs.
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        ::SecureZeroMemory(blob.data(), blob.size());
        if (!ok) return std::unexpected(failure(error));
        return {};
    }

    wms::StoreResult<void> remove(const std::string& name) override {
        const std::wstring target = util::to_wide(name);
        // Deleting a missing entry reports not_found rather than success.
        if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(failure(::GetLastError()));
        return {};
    }
};

}  // namespace

std::unique_ptr<wms::CredentialStore> make_credential_manager_store() {
    return std::make_unique<CredentialManagerStore>();
}

}  // namespace varn::platform::credentials
