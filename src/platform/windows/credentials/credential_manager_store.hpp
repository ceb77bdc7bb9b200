#pragma once
// The WMS connection secret in Windows Credential Manager: one generic
// credential per name (the target name), persisted for this user on this
// machine, holding the secret's bytes as they are.
#include "wms/credential_store.hpp"

#include <memory>

namespace varn::platform::credentials {

std::unique_ptr<wms::CredentialStore> make_credential_manager_store();

}  // namespace varn::platform::credentials
