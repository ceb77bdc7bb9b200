#pragma once
// The WMS connection secret in the Secret Service (gnome-keyring, KWallet's
// bridge, ...), through libsecret. Entries are items of the default
// collection, labelled and looked up by their name, holding the secret as
// binary ("application/octet-stream") so that every byte comes back as it went
// in.
#include "wms/credential_store.hpp"

#include <memory>

namespace varn::platform::keyring {

std::unique_ptr<wms::CredentialStore> make_secret_credential_store();

}  // namespace varn::platform::keyring
